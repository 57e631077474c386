/*
 * Parses JSON text by recursive descent into a tree of JsonValue. parseJson starts a Reader at
 * depth 0; value() looks at the next character and hands over to string(), number() or itself for
 * nested items, all moving the one position at_ forward. The first failure records its reason and
 * byte, and each caller then returns false at once. Numbers stay as text, so a 64-bit size or
 * inode loses no digits.
 */
#include "actions/json_reader.h"

#include <cstdint>

namespace actions {

// A linear search that gives the first of several equal names. On a value that is no object fields
// is empty, so the answer is null and callers may ask before they check the type.
const JsonValue* JsonValue::field(std::string_view name) const
{
    for (const auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}

namespace {

// Bounds the recursion of value(), and so the stack that a hostile or broken text can use. The
// outermost value has depth 0, so 65 nested arrays pass and a value inside the innermost fails.
constexpr int kDeepest = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}
    bool value(JsonValue& v, int depth);
    bool atEnd()
    {
        space();
        return at_ == s_.size();
    }
    std::string error;

private:
    // An earlier reason is kept: when hex4() fails on the second half of a surrogate pair, its
    // message survives the caller's "a lone surrogate". Bytes are counted from 1.
    bool fail(const char* why)
    {
        if (error.empty()) error = std::string(why) + " at byte " + std::to_string(at_ + 1);
        return false;
    }
    void space()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Moves on only when the whole word matches, so alternatives can be tried in turn. It does not
    // look at what follows: "truex" passes here and fails at the next separator or at the end.
    bool word(std::string_view w)
    {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool hex4(unsigned& u);
    bool string(std::string& out);
    bool number(std::string& out);
    std::string_view s_;
    size_t at_ = 0;
};

// The lead byte tells the length and each further byte carries six bits: 0x20ac becomes e2 82 ac.
void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6)), out += char(0x80 | (c & 63));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 63)), out += char(0x80 | (c & 63));
    } else {
        out += char(0xf0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 63));
        out += char(0x80 | ((c >> 6) & 63)), out += char(0x80 | (c & 63));
    }
}

bool Reader::hex4(unsigned& u)
{
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - at_ < 4) return fail("a short \\u escape");
    u = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = s_[at_++];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return fail("a bad \\u escape");
        u = u * 16 + unsigned(d);
    }
    return true;
}

// Appends to out without clearing it, so callers pass an empty string. The position must be at the
// opening quote.
bool Reader::string(std::string& out)
{
    ++at_;   // the quote
    for (;;) {
        if (at_ >= s_.size()) return fail("an unended string");
        const char c = s_[at_++];
        if (c == '"') return true;
        // The cast matters where char is signed: bytes from 0x80 up would be negative and be
        // refused, but they are meant to pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at_ >= s_.size()) return fail("an unended string");
        const char e = s_[at_++];
        switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned u;
            if (!hex4(u)) return false;
            if (u >= 0xdc80 && u <= 0xdcff) {   // a raw byte
                out += char(u - 0xdc00);
            } else if (u >= 0xd800 && u < 0xdc00) {
                unsigned low;
                if (!word("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) return fail("a lone surrogate");
                appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
            } else if (u >= 0xdc00 && u <= 0xdfff) {
                return fail("a lone surrogate");
            } else {
                appendUtf8(out, u);
            }
            break;
        }
        default: return fail("a bad escape");
        }
    }
}

bool Reader::number(std::string& out)
{
    const size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    const auto digits = [&] {
        const size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from;
    };
    // Any character that starts no other kind of value also ends up here, so a stray letter is
    // reported as a bad number.
    if (!digits()) return fail("a bad number");
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return fail("a bad number");
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
        ++at_;
        if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
        if (!digits()) return fail("a bad number");
    }
    out = std::string(s_.substr(start, at_ - start));
    return true;
}

// Needs a fresh v, because items, fields and text are only added to and "false" leaves boolean at
// its default.
bool Reader::value(JsonValue& v, int depth)
{
    if (depth > kDeepest) return fail("nesting too deep");
    space();
    if (at_ >= s_.size()) return fail("a missing value");
    const char c = s_[at_];
    if (c == '"') {
        v.type = JsonValue::Type::String;
        return string(v.text);
    }
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        v.type = object ? JsonValue::Type::Object : JsonValue::Type::Array;
        ++at_;
        space();
        // The empty container is settled before the loop, where a comma must be followed by
        // another element: in "[1,]" the bracket is read as a value and fails.
        if (at_ < s_.size() && s_[at_] == (object ? '}' : ']')) return ++at_, true;
        for (;;) {
            space();
            if (object) {
                if (at_ >= s_.size() || s_[at_] != '"') return fail("a missing field name");
                // The name and value are parsed in place. The reference stays good during the
                // recursion, which adds only to the child's own lists.
                v.fields.emplace_back();
                if (!string(v.fields.back().first)) return false;
                space();
                if (!word(":")) return fail("a missing ':'");
                if (!value(v.fields.back().second, depth + 1)) return false;
            } else {
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) return false;
            }
            space();
            if (word(",")) continue;
            if (word(object ? "}" : "]")) return true;
            return fail(object ? "a missing ',' or '}'" : "a missing ',' or ']'");
        }
    }
    if (word("true")) return v.type = JsonValue::Type::Bool, v.boolean = true, true;
    if (word("false")) return v.type = JsonValue::Type::Bool, true;
    if (word("null")) return v.type = JsonValue::Type::Null, true;
    v.type = JsonValue::Type::Number;
    return number(v.text);
}

}  // namespace

// The value is reset first, so one object can serve many calls; after a failure it may hold the
// part read so far.
bool parseJson(std::string_view text, JsonValue& value, std::string& error)
{
    Reader reader(text);
    value = JsonValue{};
    if (!reader.value(value, 0)) return error = reader.error, false;
    if (!reader.atEnd()) return error = "more after the value", false;
    return true;
}

}  // namespace actions
