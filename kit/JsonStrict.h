// Strict JSON decoding over nlohmann/json: a required member that is missing, null or of another
// JSON type fails, and no value is ever coerced from one JSON type into another.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::kit {

// The decoder's own failure. It names where in the document it happened ("files[2].isDir") and
// what was wrong, and is passed up unchanged by the kit (it is never a UnifiDriveError).
class DecodingError : public std::runtime_error {
public:
    DecodingError(std::string path, std::string problem);

    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

    // The same failure seen from the enclosing value: `segment` is a member name or "[i]".
    DecodingError under(std::string_view segment) const;

private:
    std::string path_;
    std::string problem_;
};

namespace json {

using Json = nlohmann::json;

// Parses JSON text; a syntax error (or invalid UTF-8) becomes a DecodingError.
Json parse(std::string_view text);

// The value itself when it is a JSON object; throws otherwise.
const Json& object(const Json& value);

// How one JSON value becomes a T. Records provide `static T fromJson(const Json&)`.
template <class T>
struct Decoder {
    static T decode(const Json& value) { return T::fromJson(value); }
};

template <>
struct Decoder<std::string> {
    static std::string decode(const Json& value);
};

template <>
struct Decoder<bool> {
    static bool decode(const Json& value);
};

// Only a JSON integer that fits in 64 signed bits: 1.5, 1.0, "1" and true all fail.
template <>
struct Decoder<std::int64_t> {
    static std::int64_t decode(const Json& value);
};

template <class T>
T decode(const Json& value) {
    return Decoder<T>::decode(value);
}

// A JSON array whose every element decodes; one bad element fails the whole list.
template <class T>
struct Decoder<std::vector<T>> {
    static std::vector<T> decode(const Json& value) {
        if (!value.is_array()) {
            throw DecodingError({}, std::string("expected an array, found ") + value.type_name());
        }
        std::vector<T> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            try {
                out.push_back(json::decode<T>(value[i]));
            } catch (const DecodingError& e) {
                throw e.under("[" + std::to_string(i) + "]");
            }
        }
        return out;
    }
};

// A JSON object whose member values all decode, keyed by member name.
template <class T>
struct Decoder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& value) {
        std::map<std::string, T> out;
        for (const auto& [key, member] : object(value).items()) {
            try {
                out.emplace(key, json::decode<T>(member));
            } catch (const DecodingError& e) {
                throw e.under(key);
            }
        }
        return out;
    }
};

// The member `key` of `obj`, which must be present and not null.
template <class T>
T required(const Json& obj, std::string_view key) {
    const auto& o = object(obj);
    auto it = o.find(key);
    if (it == o.end()) {
        throw DecodingError(std::string(key), "required member is missing");
    }
    if (it->is_null()) {
        throw DecodingError(std::string(key), "required member is null");
    }
    try {
        return json::decode<T>(*it);
    } catch (const DecodingError& e) {
        throw e.under(key);
    }
}

// The member `key` of `obj`: absent when missing or null, a failure when of another type.
template <class T>
std::optional<T> optional(const Json& obj, std::string_view key) {
    const auto& o = object(obj);
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return std::nullopt;
    }
    try {
        return json::decode<T>(*it);
    } catch (const DecodingError& e) {
        throw e.under(key);
    }
}

// Parse and decode in one step.
template <class T>
T decodeText(std::string_view text) {
    return json::decode<T>(parse(text));
}

// Sets `key` only when the value is present, so that absent optionals leave no member behind.
template <class T>
void putOptional(Json& obj, std::string_view key, const std::optional<T>& value) {
    if (value) {
        obj[std::string(key)] = *value;
    }
}

}  // namespace json
}  // namespace tarnwick::kit
