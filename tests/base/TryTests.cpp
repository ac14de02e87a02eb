/*
 * Tests Result, fail and the PP_TRY and PP_TRY_MAP macros. When an expression fails, these return
 * its error from the enclosing function; otherwise they yield its value. Small helpers chain the
 * macros: parse turns digits into an int and boxed wraps the value in a unique_ptr. doubled and
 * summed map ParseError into a string or a Failed, and checkedBox combines a void Result with a
 * move-only value.
 */
#include "base/Try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pp {
namespace {

enum class ParseError { empty, notANumber };

struct Failed {
    std::string what;
};

// Only ASCII digits are accepted, so a sign or a space makes the text notANumber.
Result<int, ParseError> parse(const std::string& text) {
    if (text.empty()) return fail(ParseError::empty);
    if (text.find_first_not_of("0123456789") != std::string::npos) return fail(ParseError::notANumber);
    return std::stoi(text);
}

Result<std::unique_ptr<int>, ParseError> boxed(const std::string& text) {
    // On failure PP_TRY returns the ParseError from boxed unchanged, since both functions use
    // ParseError as their error type.
    return std::make_unique<int>(PP_TRY(parse(text)));
}

Result<void, ParseError> check(const std::string& text) {
    if (text.empty()) return fail(ParseError::empty);
    // An empty brace list builds the successful void Result.
    return {};
}

std::string describe(ParseError error) {
    return error == ParseError::empty ? "empty" : "not a number";
}

// The mapping gives the enclosing function's error type.
Result<int, std::string> doubled(const std::string& text) {
    // On failure describe turns the ParseError into the string error of doubled, so doubled("z")
    // fails with not a number.
    const int value = PP_TRY_MAP(parse(text), describe);
    return value * 2;
}

// The mapping gives the Failure itself, as helpers like `failure(...)` do.
Failure<Failed> failed(const std::string& what) {
    return fail(Failed{what});
}

Result<int, Failed> summed(const std::string& a, const std::string& b) {
    // Each lambda labels its error with the operand it came from. A failed first parse returns
    // before b is parsed.
    const int first = PP_TRY_MAP(parse(a), [](ParseError error) { return failed("first: " + describe(error)); });
    const int second = PP_TRY_MAP(parse(b), [](ParseError error) { return failed("second: " + describe(error)); });
    return first + second;
}

// A Result<void, E> through a mapping, and a move-only value through the plain form.
Result<std::unique_ptr<int>, std::string> checkedBox(const std::string& text) {
    // A void Result has no value to keep; only its error path can end the function here.
    PP_TRY_MAP(check(text), describe);
    // The unique_ptr from boxed is moved straight out as this function's value.
    return PP_TRY_MAP(boxed(text), describe);
}

TEST(TryTest, PassesValuesAndConvertsErrors) {
    struct Case {
        std::string a;
        std::string b;
        bool ok;
        int sum;
        std::string error;
    };
    // "2"+"7y" passes the first parse and fails at the second with second: not a number.
    const Case cases[] = {
        {"2", "3", true, 5, ""},
        {"", "3", false, 0, "first: empty"},
        {"x", "3", false, 0, "first: not a number"},
        {"2", "", false, 0, "second: empty"},
        {"2", "7y", false, 0, "second: not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + "+" + c.b);
        auto result = summed(c.a, c.b);
        ASSERT_EQ(result.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(result.value(), c.sum);
        } else {
            EXPECT_EQ(result.error().what, c.error);
        }
    }

    auto twice = doubled("21");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice.value(), 42);
    auto notTwice = doubled("z");
    ASSERT_FALSE(notTwice);
    EXPECT_EQ(notTwice.error(), "not a number");
}

TEST(TryTest, VoidResultsAndMoveOnlyValues) {
    auto box = checkedBox("12");
    ASSERT_TRUE(box);
    ASSERT_NE(box.value(), nullptr);
    EXPECT_EQ(*box.value(), 12);

    auto empty = checkedBox("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "empty");
    auto wrong = checkedBox("1a");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "not a number");
}

}  // namespace
}  // namespace pp
