#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "safetensors/message_text.hpp"
#include "safetensors/safetensors_entries.hpp"
#include "safetensors/safetensors_header.hpp"
#include "test_rounds.hpp"

namespace {

using nlohmann::json;

// The straightforward reading of a header, as the reference: the whole
// document parsed by the library, then its items walked in the library's own
// order. Its results and messages are what the streaming reader must match.
// (Numbers convert by the reader's own documented rule.)
std::vector<vornak::LayerSpec> reference_table(const std::string& text, uint64_t file_size) {
    const uint64_t data_start = 8 + text.size();
    const json header = json::parse(text);
    std::vector<vornak::LayerSpec> table{{"__header__", 0, data_start}};
    for (const auto& item : header.items()) {
        const std::string& name = item.key();
        const json& entry = item.value();
        if (name == "__metadata__" || !entry.is_object()) continue;
        const auto found = entry.find("data_offsets");
        if (found == entry.end() || found->size() != 2) continue;
        const json& offsets = *found;
        const uint64_t start = vornak::offset_value(offsets[0]);
        const uint64_t end = vornak::offset_value(offsets[1]);
        if (end < start) throw std::runtime_error("end < start: " + vornak::escaped_for_message(name));
        if (end > file_size - data_start) throw std::runtime_error("past the end: " + vornak::escaped_for_message(name));
        table.push_back({name, data_start + start, end - start});
    }
    return table;
}

// What reading a header came to: the table (sorted by offset, then name, as
// equal offsets come in no defined order) or the failure. Runtime errors of
// the checks are told apart by their layer name and kind only, since the two
// readers word them differently.
using Outcome = std::tuple<std::string, std::vector<std::tuple<uint64_t, std::string, uint64_t>>>;

template <class Read>
Outcome outcome(Read read) {
    try {
        std::vector<std::tuple<uint64_t, std::string, uint64_t>> rows;
        for (const vornak::LayerSpec& l : read()) rows.emplace_back(l.offset, l.name, l.size);
        std::sort(rows.begin(), rows.end());
        return {"", rows};
    } catch (const json::exception& e) {
        return {e.what(), {}};
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what.rfind("end < start: ", 0) == 0 || what.rfind("past the end: ", 0) == 0) return {what, {}};
        // Messages of the reader under test, mapped onto the reference's.
        const auto quoted = [&](size_t from) { return what.substr(from, what.find('\'', from) - from); };
        if (what.rfind("Invalid data_offsets (end < start) for layer '", 0) == 0) return {"end < start: " + quoted(46), {}};
        if (what.rfind("Layer '", 0) == 0) return {"past the end: " + quoted(7), {}};
        return {"unexpected: " + what, {}};
    }
}

// Random headers built from the pieces that matter: duplicate and
// byte-ordered keys, "__metadata__", offsets of every JSON type and count,
// members beside "data_offsets", non-object tops, and cut-off texts.
class HeaderGenerator {
public:
    explicit HeaderGenerator(unsigned seed) : rng(seed) {}

    std::string header() {
        std::string text;
        const int top = pick(10);
        if (top == 0) {
            text = "[" + list(pick(5), [&] { return value(); }) + "]";
        } else if (top == 1) {
            text = value();
        } else {
            text = "{" + list(pick(7), [&] { return key() + ": " + value(); }) + "}";
        }
        if (pick(8) == 0) text.resize(pick(static_cast<int>(text.size()) + 1));  // cut short: a parse error
        return text;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    template <class Part>
    std::string list(int count, Part part) {
        std::string out;
        for (int i = 0; i < count; ++i) out += (i ? ", " : "") + part();
        return out;
    }

    std::string key() {
        static const char* const keys[] = {"\"a\"", "\"b\"", "\"ab\"", "\"B\"", "\"__metadata__\"",
                                           "\"\\u00e9\"", "\"a\\u0000\"", "\"\"", "\"10\"", "\"9\""};
        return keys[pick(10)];
    }

    std::string number() {
        static const char* const numbers[] = {"0", "1", "2", "3", "4", "7", "-1", "-5", "0.5", "2.9",
                                              "-0.5", "1e30", "-1e30", "18446744073709551615",
                                              "18446744073709551616", "-9223372036854775808"};
        return numbers[pick(16)];
    }

    std::string element() {
        switch (pick(8)) {
        case 0: return "\"3\"";
        case 1: return "true";
        case 2: return "null";
        case 3: return "[1, 2]";
        case 4: return "{\"x\": 1}";
        default: return number();
        }
    }

    std::string offsets() {
        switch (pick(9)) {
        case 0: return "[" + element() + "]";
        case 1: return "[" + element() + ", " + element() + ", " + element() + "]";
        case 2: return "{\"s\": 0, \"e\": 4}";
        case 3: return "{\"s\": 0}";
        case 4: return element();
        case 5: return "[" + element() + ", " + element() + "]";
        default: {
            const int start = pick(4);
            return "[" + std::to_string(start) + ", " + std::to_string(start + pick(2)) + "]";
        }
        }
    }

    std::string value() {
        switch (pick(10)) {
        case 0: return number();
        case 1: return "[" + offsets() + "]";
        case 2: return "{\"dtype\": \"F32\"}";
        case 3: return "{\"data_offsets\": " + offsets() + ", \"data_offsets\": " + offsets() + "}";
        default:
            return "{\"dtype\": \"U8\", \"shape\": [[1], {\"k\": null}], \"data_offsets\": " + offsets() + "}";
        }
    }

    std::mt19937 rng;
};

TEST(SafetensorsHeader, SameTablesAndErrorsAsParsingTheWholeDocument) {
    HeaderGenerator generator(20261215);
    int tables = 0;
    const int headers = vornak_test::rounds(20000);
    for (int i = 0; i < headers; ++i) {
        const std::string text = generator.header();
        const uint64_t file_size = 8 + text.size() + 5;
        SCOPED_TRACE(text);
        const Outcome expected = outcome([&] { return reference_table(text, file_size); });
        const Outcome actual = outcome([&] { return vornak::build_layer_table(text, file_size, "f"); });
        ASSERT_EQ(actual, expected);
        tables += std::get<0>(expected).empty() && std::get<1>(expected).size() > 1;
    }
    EXPECT_GT(tables, headers / 20);  // the generator reaches real tables, not only errors
}

// Nesting past the limit is refused before any syntax error, wherever either
// stands in the text: behind a zero byte (where the library stops reading),
// after a syntax error, or inside an unclosed string's brackets.
TEST(SafetensorsHeader, NestingIsRefusedBeforeAnySyntaxError) {
    const std::string deep(129, '[');
    const std::string nested = "Safetensors header nested too deeply (over 128 levels): f";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {deep + std::string(129, ']'), nested},
        {"{\"a\": x, \"b\": " + deep, nested},
        {std::string("{}\0", 3) + deep, nested},
        {"[" + std::string(300, ' ') + "x" + deep, nested},
        {"{\"a\": \"" + deep + "\"}", ""},
        {"{\"a\": \"" + deep, "[json.exception.parse_error.101] parse error at line 1, column 137: syntax error while "
                               "parsing value - invalid string: missing closing quote; last read: '\"" + deep + "'"},
        {"{\"a\": " + std::string(128, '[') + std::string(128, ']') + "}", nested},
        {"{\"a\": " + std::string(127, '[') + std::string(127, ']') + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string error;
        try {
            vornak::build_layer_table(c.text, 8 + c.text.size(), "f");
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
