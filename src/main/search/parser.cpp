// The one parser of cedd-search's command lines: --name VALUE, --name=VALUE, -kVALUE, -k VALUE,
// "--" ending the options, "-" an operand; every value checked whole by its getter.
#include "console/console.h"
#include "main/search/subcommands.h"

namespace frontend {

namespace {

// Matches the words of a command line against a Command's option table and fills a Parsed with
// operands and given options, which the subcommands then query by name. Parsing checks the shape:
// known options, values present, repeats, number of operands. The getters check the values later
// and note a bad one through refuse() instead of failing, so a caller reads all its options and
// then tests problem() before acting on them.
std::string quoted(const std::string& text) { return "'" + console::escapeName(text) + "'"; }

// Matches the full name, without abbreviations: "--mem" does not find "--memory". The pointer goes
// into the command's own table and is kept in Parsed, so the Command must outlive it.
const OptionSpec* findLong(const Command& command, const std::string& name)
{
    for (const OptionSpec& o : command.options)
        if (name == o.name) return &o;
    return nullptr;
}

// An option without a short form has 0 there and is passed over.
const OptionSpec* findShort(const Command& command, char name)
{
    for (const OptionSpec& o : command.options)
        if (o.shortName && o.shortName == name) return &o;
    return nullptr;
}

bool isHelp(const std::string& word) { return word == "--help" || word == "-h"; }

}  // namespace

bool parseWhole(const std::string& text, std::uint64_t& value) { return console::parseWhole(text, value); }

// The name is the table's spelling. The std::string makes this a comparison of text, not of
// addresses.
bool Parsed::has(const char* name) const
{
    for (const Given& g : given)
        if (std::string(g.option->name) == name) return true;
    return false;
}

// Where an option was repeated, the last value wins; all() gives the whole list in the order
// typed.
std::string Parsed::text(const char* name, const std::string& fallback) const
{
    std::string value = fallback;
    for (const Given& g : given)
        if (std::string(g.option->name) == name) value = g.value;
    return value;
}

std::vector<std::string> Parsed::all(const char* name) const
{
    std::vector<std::string> values;
    for (const Given& g : given)
        if (std::string(g.option->name) == name) values.push_back(g.value);
    return values;
}

// A bad value is noted and the fallback returned, so the result means nothing until problem() is
// tested. With bounds 1 to 4096 and fallback 0, "5000" notes "from 1 to 4096" and returns 0.
std::uint64_t Parsed::number(const char* name, std::uint64_t least, std::uint64_t most, std::uint64_t fallback) const
{
    if (!has(name)) return fallback;
    const std::string given = text(name);
    std::uint64_t v = 0;
    if (parseWhole(given, v) && v >= least && v <= most) return v;
    refuse(std::string(name) + " takes a whole number " +
           (most == UINT64_MAX ? "of at least " + std::to_string(least)
                               : "from " + std::to_string(least) + " to " + std::to_string(most)) +
           ", not " + quoted(given));
    return fallback;
}

std::uint64_t Parsed::bytes(const char* name, std::uint64_t fallback) const
{
    if (!has(name)) return fallback;
    const std::string given = text(name);
    std::uint64_t v = 0;
    // Zero is refused even though it parses.
    if (console::parseAmount(given, v) && v > 0) return v;
    refuse(std::string(name) + " takes a number of bytes of at least 1 (K, M, G or T may follow), not " +
           quoted(given));
    return fallback;
}

void Parsed::refuse(const std::string& problem) const
{
    // The first problem stands and later ones are dropped, so the order of a caller's checks
    // decides which message is shown.
    if (problem_.empty()) problem_ = problem;
}

// False comes with problem set. True with help set means parsed was left untouched and its
// operands unchecked, so help must be tested first.
bool parseArguments(const Command& command, const std::vector<std::string>& args, Parsed& parsed,
                    std::string& problem, bool& help)
{
    // Help wherever it stands among the options, whatever else is wrong: it touches nothing.
    help = false;
    // Looks at option values too: "--prefix -h" asks for help. After "--" the same word is an
    // operand.
    for (const std::string& a : args) {
        if (a == "--") break;
        if (isHelp(a)) return help = true;
    }
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (ended || a.size() < 2 || a[0] != '-') {   // "-" is standard input, "" an (empty) operand
            parsed.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            ended = true;
            continue;
        }
        const OptionSpec* o = nullptr;
        std::string value, shown;
        bool attached = false;
        if (a[1] == '-') {
            // Splits at the first "=", so "--prefix=a=b" has the value "a=b". Without one, substr
            // takes the whole word.
            const std::size_t eq = a.find('=');
            shown = a.substr(0, eq);
            o = findLong(command, shown);
            if (o && eq != std::string::npos) {
                if (!o->value) return problem = shown + " takes no value", false;
                value = a.substr(eq + 1);
                attached = true;
            }
        } else {
            shown = a.substr(0, 2);
            o = findShort(command, a[1]);
            if (o && a.size() > 2) {
                if (!o->value) return problem = shown + " takes no value", false;
                value = a.substr(2);
                attached = true;
            }
        }
        if (!o)
            return problem = "unknown option " + quoted(shown) + " (write ./" + console::escapeName(a) +
                             " for a file of that name)",
                   false;
        shown = o->name;
        // attached, not an empty value, decides whether the next word is taken: "--prefix=" gives
        // an empty value and leaves the next word alone.
        if (o->value && !attached) {
            if (i + 1 == args.size()) return problem = shown + " needs a value (" + o->value + ")", false;
            value = args[++i];
        }
        // Tested before the push below, or the option would find itself.
        if (!o->repeated && parsed.has(o->name)) return problem = shown + " is given more than once", false;
        parsed.given.push_back({o, value});
        // Takes words up to the next one that looks like an option; "-" and "" still count as
        // values. Operands therefore go before such an option or after "--".
        if (o->manyValues)
            while (i + 1 < args.size() && (args[i + 1].size() < 2 || args[i + 1][0] != '-'))
                parsed.given.push_back({o, args[++i]});
    }
    const std::size_t n = parsed.operands.size();
    // Handlers index operands without a check of their own and rely on this bound.
    if (n < command.leastOperands)
        return problem = std::string(command.operands) + " expected, " +
                         (n == 0 ? std::string("none") : std::to_string(n)) + " given",
               false;
    if (n > command.mostOperands)
        return problem = "unexpected operand " + quoted(parsed.operands[command.mostOperands]) + " (" +
                         command.operands + " expected)",
               false;
    return true;
}

}  // namespace frontend
