#pragma once
// JSON as the search's record writer makes it (search/record_format.h), read back: a string's
// \udcXX (a byte outside valid UTF-8, Python's surrogateescape) becomes that byte again.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace actions {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool boolean = false;
    std::string text;   // a string's bytes, a number as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> fields;
    // The field of an object, or null when there is none.
    const JsonValue* field(std::string_view name) const;
};

// One JSON value filling text (white space around it allowed); false with the reason.
bool parseJson(std::string_view text, JsonValue& value, std::string& error);

}  // namespace actions
