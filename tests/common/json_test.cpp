#include "common/json.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

/// `count` empty objects in a list: the most values that a text can hold for its size.
std::string empty_objects(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
}

TEST(Json, ATextOfMoreValuesThanItsBoundIsRefusedUnparsed) {
    const std::string sound = R"({"a": [1, 2], "b": {"c": "d"}})";  // nine values, member names included
    const struct {
        const char* what;
        std::string text;
        std::size_t bound;
        bool parsed;
    } rows[] = {
        {"at its bound", sound, 9, true},
        {"beyond its bound", sound, 8, false},
        // The parser skips comments, so a quote in one must not hide the values that follow from the count.
        {"behind a quote in a comment", "/* \" */ [0, 0, 0, 0]", 4, false},
        {"behind a quote in a line comment", "// \"\n[0, 0, 0, 0]", 4, false},
        {"behind an escaped quote", R"(["\"", 0, 0, 0])", 4, false},
        {"a mebibyte of empty objects", empty_objects(350'000), 1000, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_json(row.text, {row.bound}).has_value(), row.parsed) << row.what;
        EXPECT_EQ(parse_json_object(row.text, {row.bound}).has_value(), row.parsed && row.text.front() == '{')
            << row.what;
    }
    EXPECT_EQ(parse_json(empty_objects(350'000), application_text).value().size(), 350'000U);
}

}  // namespace
}  // namespace kx
