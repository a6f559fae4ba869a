// Strict JSON decoding: the scalar decoders and the error's path bookkeeping.
#include "kit/JsonStrict.h"

#include <limits>

namespace tarnwick::kit {

namespace {

std::string describeWhere(const std::string& path, const std::string& problem) {
    return path.empty() ? problem : path + ": " + problem;
}

std::string typeProblem(const char* wanted, const json::Json& value) {
    return std::string("expected ") + wanted + ", found " + value.type_name();
}

}  // namespace

DecodingError::DecodingError(std::string path, std::string problem)
    : std::runtime_error(describeWhere(path, problem)),
      path_(std::move(path)),
      problem_(std::move(problem)) {}

DecodingError DecodingError::under(std::string_view segment) const {
    std::string joined(segment);
    if (!path_.empty()) {
        if (path_.front() != '[') {
            joined += '.';
        }
        joined += path_;
    }
    return DecodingError(std::move(joined), problem_);
}

namespace json {

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError({}, std::string("not valid JSON: ") + e.what());
    }
}

const Json& object(const Json& value) {
    if (!value.is_object()) {
        throw DecodingError({}, typeProblem("an object", value));
    }
    return value;
}

std::string Decoder<std::string>::decode(const Json& value) {
    if (!value.is_string()) {
        throw DecodingError({}, typeProblem("a string", value));
    }
    return value.get<std::string>();
}

bool Decoder<bool>::decode(const Json& value) {
    if (!value.is_boolean()) {
        throw DecodingError({}, typeProblem("a boolean", value));
    }
    return value.get<bool>();
}

std::int64_t Decoder<std::int64_t>::decode(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError({}, "integer does not fit in 64 signed bits");
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    throw DecodingError({}, typeProblem("an integer", value));
}

}  // namespace json
}  // namespace tarnwick::kit
