#include "safetensors/safetensors_entries.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace vornak {

using nlohmann::json;

uint64_t offset_value(const json& number) {
    if (!number.is_number_float()) return number.get<uint64_t>();
    const double x = number.get<double>();
    if (std::isnan(x) || x >= 0x1p64) return std::numeric_limits<uint64_t>::max();
    if (x > -1.0) return static_cast<uint64_t>(x);
    if (x >= -0x1p63) return static_cast<uint64_t>(static_cast<int64_t>(x));
    return uint64_t{1} << 63;
}

namespace {

// [start, end) from a two-element "data_offsets" of type `offsets_type`, of
// which `first` and `second` stand for the elements (containers stand in as
// empty ones of their type: only their type matters). The library indexes an
// object with two members by number only to fail (type_error 305); an array's
// first element is converted before its second.
std::pair<uint64_t, uint64_t> convert_offsets(json::value_t offsets_type, const json& first, const json& second) {
    if (offsets_type != json::value_t::array) {
        const json offsets(offsets_type);
        (void)offsets[0];
    }
    const uint64_t start = offset_value(first);
    return {start, offset_value(second)};
}

// SAX handler for the library's parser. It tracks the depth and keeps only
// what the table needs: each top-level item's name and, while it is open, its
// "data_offsets" type, element count and first two elements. No JSON container
// with contents is ever built, so none has to be freed (the library's
// destructor of such a value allocates).
class EntryCollector {
public:
    std::deque<HeaderEntry> entries;
    bool top_is_object() const { return top_type == json::value_t::object; }

    bool null() {
        return scalar(json::value_t::null, [] { return json(); });
    }
    bool boolean(bool value) {
        return scalar(json::value_t::boolean, [value] { return json(value); });
    }
    bool number_integer(json::number_integer_t value) {
        return scalar(json::value_t::number_integer, [value] { return json(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar(json::value_t::number_unsigned, [value] { return json(value); });
    }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return scalar(json::value_t::number_float, [value] { return json(value); });
    }
    bool string(json::string_t&) {
        return scalar(json::value_t::string, [] { return json(json::value_t::string); });
    }
    bool binary(json::binary_t&) {
        return scalar(json::value_t::binary, [] { return json(json::value_t::binary); });
    }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (depth == 1) {
            item_name = std::move(name);
        } else if (depth == 2) {
            at_offsets_key = in_entry && name == "data_offsets";
        } else if (depth == 3 && offsets_open && offsets_type == json::value_t::object) {
            ++offsets_count;
        }
        return true;
    }

    // The error the library's document parser would throw, thrown the same way.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    template <class Make>
    bool scalar(json::value_t type, Make make) {
        value_begins(type, make);
        if (depth == 1) finish_item();
        return true;
    }

    bool open(json::value_t type) {
        value_begins(type, [type] { return json(type); });
        if (depth == 2 && at_offsets_key) offsets_open = true;
        ++depth;
        return true;
    }

    bool close() {
        --depth;
        if (depth == 2) offsets_open = false;
        if (depth == 1) finish_item();
        return true;
    }

    template <class Make>
    void value_begins(json::value_t type, Make make) {
        switch (depth) {
        case 0:
            top_type = type;
            break;
        case 1:  // a top-level item's value
            if (top_type == json::value_t::array) item_name = std::to_string(next_ordinal);
            in_entry = type == json::value_t::object && !(top_is_object() && item_name == "__metadata__");
            has_offsets = false;
            break;
        case 2:  // a member of a tensor entry; the last "data_offsets" wins, as in the library's object
            if (at_offsets_key) begin_offsets(type);
            break;
        case 3:  // an element of "data_offsets"
            if (offsets_open && offsets_type == json::value_t::array) {
                if (++offsets_count == 1) first = make();
                else if (offsets_count == 2) second = make();
            }
            break;
        default:
            break;
        }
    }

    void begin_offsets(json::value_t type) {
        has_offsets = true;
        offsets_type = type;
        // The library's element count: null 0, other scalars 1, containers
        // their contents (counted as they arrive).
        const bool scalar = type != json::value_t::object && type != json::value_t::array;
        offsets_count = scalar && type != json::value_t::null ? 1 : 0;
        first = json();
        second = json();
    }

    void finish_item() {
        const uint32_t ordinal = next_ordinal++;
        const bool counts = in_entry && has_offsets && offsets_count == 2;
        // "__metadata__" is always skipped. Other skipped members of an object
        // are kept, since a later member of the same name replaces the earlier
        // one; an array's elements all have names of their own.
        if (top_is_object() && item_name == "__metadata__") return;
        if (!counts && !top_is_object()) return;
        HeaderEntry entry;
        entry.name = std::move(item_name);
        entry.ordinal = ordinal;
        if (counts) {
            try {
                std::tie(entry.start, entry.end) = convert_offsets(offsets_type, first, second);
                entry.verdict = HeaderEntry::Verdict::tensor;
            } catch (const json::type_error&) {
                entry.verdict = HeaderEntry::Verdict::library_error;
                entry.offsets_type = offsets_type;
                entry.element_type = first.is_number() ? second.type() : first.type();
            }
        }
        first = json();
        second = json();
        entries.push_back(std::move(entry));
    }

    size_t depth = 0;
    json::value_t top_type = json::value_t::null;
    uint32_t next_ordinal = 0;
    std::string item_name;
    bool in_entry = false;        // the current item's value is an object that may be a tensor entry
    bool at_offsets_key = false;  // the entry member about to begin is "data_offsets"
    bool has_offsets = false;
    bool offsets_open = false;    // inside the container that is the current "data_offsets"
    json::value_t offsets_type = json::value_t::null;
    size_t offsets_count = 0;
    json first;
    json second;
};

}  // namespace

std::deque<HeaderEntry> read_header_entries(std::string_view header_json) {
    EntryCollector collector;
    json::sax_parse(header_json, &collector);
    std::deque<HeaderEntry> entries = std::move(collector.entries);
    if (collector.top_is_object()) {
        // One entry per name, ascending by bytes, the last occurrence winning.
        // Writers mostly list the names in order already: checking costs a
        // pass, sorting a sorted list several.
        const auto before = [](const HeaderEntry& a, const HeaderEntry& b) {
            if (const int order = a.name.compare(b.name); order != 0) return order < 0;
            return a.ordinal > b.ordinal;
        };
        if (!std::is_sorted(entries.begin(), entries.end(), before)) std::sort(entries.begin(), entries.end(), before);
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const HeaderEntry& a, const HeaderEntry& b) { return a.name == b.name; }),
                      entries.end());
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const HeaderEntry& e) { return e.verdict == HeaderEntry::Verdict::skipped; }),
                      entries.end());
    }
    return entries;
}

void raise_library_error(const HeaderEntry& entry) {
    const json element(entry.element_type);
    convert_offsets(entry.offsets_type, element, element);
    // Unreachable: the conversion of these stand-ins fails as the original did.
    throw std::logic_error("raise_library_error: offsets converted");
}

}  // namespace vornak
