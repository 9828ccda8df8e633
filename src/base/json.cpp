/*
 * Turns JSON text into a value tree and back, and picks records and integers out of a parsed
 * value. Reading runs through parse_with, which hands the library's parser events to a StrictSax;
 * a handler that returns false stops the parse, and the half-built tree is dropped. Both key
 * orders share the same templates. On invalid UTF-8, encode fails while dump replaces it.
 */
#include "base/json.hpp"

#include <set>

namespace corvinex::json {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key repeated within one object and a
// value nested deeper than kMaxDepth.
template <typename J>
class StrictSax : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictSax(J& root) : root_(root) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // Checked before the push: with 512 containers open the next one is refused, while plain
    // values inside the 512th are still taken.
    if (stack_.size() >= kMaxDepth) return false;
    J* slot = place(J(nlohmann::json::value_t::object));
    if (!slot) return false;
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // The set takes a copy, so the key can still be moved below; a repeat stops the parse before
    // its value could overwrite the first.
    if (!keys_.back().insert(k).second) return false;
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return false;
    J* slot = place(J(nlohmann::json::value_t::array));
    if (!slot) return false;
    stack_.push_back(slot);
    // Arrays have no keys, but the empty set keeps keys_ as deep as stack_, so that back() is the
    // enclosing object's set again once the array closes.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool put(J&& v) { return place(std::move(v)) != nullptr; }

  J* place(J&& v) {
    if (stack_.empty()) {
      if (placed_root_) return nullptr;
      placed_root_ = true;
      root_ = std::move(v);
      return &root_;
    }
    J* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    // The slot is taken before a nested key can replace pending_key_, and key() has refused
    // repeats, so it is a new member.
    auto& slot = (*parent)[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  J& root_;
  bool placed_root_ = false;
  // The open containers, outermost first. The pointers stay valid because only the innermost one
  // grows: its parent gets no new element, and so no reallocation, until it has closed.
  std::vector<J*> stack_;
  std::vector<std::set<string_t>> keys_;
  string_t pending_key_;
};

template <typename J>
Result<J> parse_with(std::string_view text) {
  J root;
  StrictSax<J> sax(root);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return fail("Invalid JSON");
  return root;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  return parse_with<Json>(text);
}
Result<Ordered> parse_strict_ordered(std::string_view text) {
  return parse_with<Ordered>(text);
}

// The pointers refer into `value`, so it must outlive the result unchanged.
std::optional<std::vector<const Json*>> record(const Json& value,
                                               std::initializer_list<std::string_view> keys) {
  std::vector<const Json*> out;
  if (value.is_object()) {
    // With distinct keys, an equal count and every key found rule out an extra member.
    if (value.size() != keys.size()) return std::nullopt;
    for (auto key : keys) {
      auto it = value.find(std::string(key));
      if (it == value.end()) return std::nullopt;
      out.push_back(&*it);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != keys.size()) return std::nullopt;
    for (const auto& item : value) out.push_back(&item);
    return out;
  }
  return std::nullopt;
}

namespace {

template <typename J>
Result<std::string> encode_strict(const J& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("Invalid UTF-8 in JSON text");
  }
}

}  // namespace

Result<std::string> encode(const Json& value) {
  return encode_strict(value);
}
Result<std::string> encode(const Ordered& value) {
  return encode_strict(value);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> as_int(const Json& value) {
  // is_number_integer() also holds for unsigned numbers, which the parser makes of integers
  // without a minus sign; those need the range check below, where 9223372036854775808 gives
  // nothing.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Reached only for signed storage: -1 gives nothing, a 5 stored as signed gives 5.
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace corvinex::json
