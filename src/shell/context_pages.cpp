// The local page table: brotli-compressed pages looked up by exact key, and the serving rule of the local
// origin.
#include <brotli/decode.h>

#include "corvinex_manifest_data.hpp"
#include "shell/context.hpp"

namespace corvinex::context {

namespace {

// Pages are small, so one call into the decoder with a growing buffer is enough.
Result<std::string> decompress(std::span<const unsigned char> stream) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("Cannot decode page");
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t used = out.size();
    out.resize(used + 16384);
    std::size_t available_out = out.size() - used;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early or carries trailing bytes is as broken as one that does not decode.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail("Cannot decode page");
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

Pages Pages::compiled() {
  return Pages(generated::pages, generated::script_hashes);
}

Result<std::optional<std::string>> Pages::get(std::string_view key) const {
  for (const auto& page : pages_) {
    if (page.key != key) continue;
    auto bytes = TRY(decompress(page.compressed));
    return std::optional<std::string>(std::move(bytes));
  }
  return std::optional<std::string>();
}

Result<ServedPage> Pages::serve(std::string_view request_path) const {
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  for (std::string key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    auto bytes = TRY(get(key));
    if (bytes) return ServedPage{key, std::move(*bytes), content_type_for(key)};
  }
  return fail("not found");
}

std::vector<std::string> Pages::keys() const {
  std::vector<std::string> keys;
  for (const auto& page : pages_) keys.emplace_back(page.key);
  return keys;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace corvinex::context
