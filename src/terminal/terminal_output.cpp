/*
 * Builds the JSON frames a terminal page receives, keeps recent output for pages that attach
 * later, and derives folder grant ids. Bytes enter through push, which numbers each chunk, stores
 * it under a size bound and sends it; attach swaps in a new channel and resends what is kept.
 * Output takes no lock itself, so its callers hold the lock of the Guarded wrapper around each
 * call. The approval functions reach the same object through the terminal registry.
 */
#include <charconv>
#include <limits>

#include "base/encoding.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

std::string output_frame(std::uint64_t seq, std::string_view bytes) {
  // Written directly, not through a JSON value, and sized once: this runs for every chunk a terminal prints,
  // and base64 text needs no escaping.
  constexpr std::string_view kHead = R"({"t":"o","s":)", kData = R"(,"d":")", kTail = "\"}";
  char number[24];
  const auto digits = std::to_chars(number, number + sizeof number, seq).ptr - number;
  std::string frame;
  // Base64 turns every begun group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  frame.reserve(kHead.size() + static_cast<std::size_t>(digits) + kData.size() + (bytes.size() + 2) / 3 * 4 +
                kTail.size());
  frame += kHead;
  frame.append(number, static_cast<std::size_t>(digits));
  frame += kData;
  encoding::append_base64(frame, bytes);
  frame += kTail;
  return frame;
}

std::string gap_frame(std::uint64_t first) { return json::dump(json::Ordered{{"t", "gap"}, {"first", first}}); }

std::string exit_frame(std::optional<std::uint32_t> code, const std::optional<std::string>& signal,
                       std::string_view reason) {
  json::Ordered frame{{"t", "x"}};
  frame["code"] = code ? json::Ordered(*code) : json::Ordered(nullptr);
  frame["signal"] = signal ? json::Ordered(*signal) : json::Ordered(nullptr);
  frame["reason"] = std::string(reason);
  return json::dump(frame);
}

std::string approval_frame(std::string_view id, std::string_view state) {
  return json::dump(json::Ordered{{"t", "appr"}, {"id", std::string(id)}, {"state", std::string(state)}});
}

// A channel that refuses a frame is dropped, so later sends do nothing until attach supplies
// another; push still keeps the output meanwhile.
void Output::send(std::string frame) {
  if (channel && !channel->send(std::move(frame))) channel.reset();
}

void Output::push(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, kChunkBytes);
    bytes.remove_prefix(chunk.size());
    ++seq;
    total += chunk.size();
    // The chunks the new one pushes past the bound leave first (the new one alone is far below it), and the
    // last of them lends it its memory.
    std::string stored;
    // The total already counts the new chunk, which is not queued yet, so the loop ends at the
    // latest when the queue is empty, before front() could be called on nothing.
    while (total > kOutputBound) {
      total -= chunks.front().second.size();
      stored = std::move(chunks.front().second);
      chunks.pop_front();
    }
    stored.assign(chunk);
    chunks.emplace_back(seq, std::move(stored));
    send(output_frame(seq, chunk));
  }
}

// The first end wins, and its frame is kept so that attach can give it to a page that comes later.
void Output::finish(std::optional<std::uint32_t> code, std::optional<std::string> signal, std::string_view reason) {
  if (end) return;
  end = exit_frame(code, signal, reason);
  send(*end);
}

std::vector<std::string> Output::replay(std::uint64_t from) const {
  std::vector<std::string> frames;
  for (const auto& [number, bytes] : chunks) {
    if (number > from) frames.push_back(output_frame(number, bytes));
  }
  return frames;
}

// Here from is the last number the page already has. With from 3 and 7 the oldest chunk kept, next
// is 4, so a gap frame naming 7 goes out before the chunks; with from 6 there is no gap.
void Output::attach(shell::Channel page_channel, std::uint64_t from) {
  channel = std::move(page_channel);
  std::vector<std::string> frames;
  // Adding one to the largest value would wrap to 0 and report a gap that is not there.
  std::uint64_t next = from == std::numeric_limits<std::uint64_t>::max() ? from : from + 1;
  if (!chunks.empty() && next < chunks.front().first) frames.push_back(gap_frame(chunks.front().first));
  for (auto& frame : replay(from)) frames.push_back(std::move(frame));
  if (end) frames.push_back(*end);
  for (auto& frame : frames) {
    if (!channel) break;
    send(std::move(frame));
  }
}

SharedOutput new_output(std::optional<shell::Channel> channel) {
  return std::make_shared<Guarded<Output>>("Terminal output unavailable", std::move(channel));
}

// ---- Grants

Result<std::string> grant_id(const std::filesystem::path& path) {
  // Hashing the canonical path gives different spellings of one folder the same id; 16 hex digits
  // keep 64 bits of the hash.
  auto real = paths::canonical(path);
  if (!real) return fail("Folder does not exist");
  const std::string& text = real->native();
  if (!unicode::valid_utf8(text)) return fail("Invalid folder path");
  return crypto::sha256_hex(text).substr(0, 16);
}

Result<json::Ordered> grant_view(const FolderGrant& grant) {
  std::string id = TRY(grant_id(grant.path));
  std::filesystem::path last = grant.path.filename();
  if (last.empty()) last = grant.path.parent_path().filename();  // "/a/b/" names b
  if (last.empty() || last == "." || last == "..") return fail("Invalid folder path");
  return json::Ordered{{"id", id}, {"name", unicode::lossy(last.native())}, {"mode", json_name(grant.mode)}};
}

// Ids are worked out anew on every lookup; the list is taken by value so that the match can be
// moved out.
Result<FolderGrant> resolve_grant(std::vector<FolderGrant> grants, std::string_view id) {
  for (auto& grant : grants) {
    std::string candidate = TRY(grant_id(grant.path));
    if (candidate == id) return std::move(grant);
  }
  return fail("Unknown or revoked folder grant");
}

// ---- Approval cards

namespace {

// The output of the running terminal `session`, or null.
SharedOutput running_output(shell::App& app, std::string_view session) {
  auto registry = terminals(app);
  if (!registry) return nullptr;
  auto inner = registry->inner.lock();
  if (!inner) return nullptr;
  auto found = (**inner).entries.find(std::string(session));
  if (found == (**inner).entries.end() || !found->second.terminal) return nullptr;
  return found->second.terminal->output;
}

}  // namespace

// Both locks are held while the frame is sent, the registry's first and then the output's. The
// card id is returned even when no page is attached; the frame is not among the kept chunks, so
// attach does not resend it.
std::optional<std::string> approval_card(shell::App& app, std::string_view session) {
  auto registry = terminals(app);
  if (!registry) return std::nullopt;
  auto inner = registry->inner.lock();
  if (!inner) return std::nullopt;
  auto found = (**inner).entries.find(std::string(session));
  if (found == (**inner).entries.end() || !found->second.terminal) return std::nullopt;
  auto card = new_id();
  if (!card) return std::nullopt;
  auto output = found->second.terminal->output->lock();
  if (!output) return std::nullopt;
  (**output).send(approval_frame(*card, "pending"));
  return std::move(*card);
}

void approval_settled(shell::App& app, std::string_view session, std::string_view card, bool allowed) {
  // The registry lock is only needed to find the terminal; the frame goes out under the output lock alone,
  // which keeps it in order with the terminal's other frames.
  SharedOutput shared = running_output(app, session);
  // The shared pointer keeps the output alive even if the terminal leaves the registry once its
  // lock is released.
  if (!shared) return;
  auto output = shared->lock();
  if (!output) return;
  (**output).send(approval_frame(card, allowed ? "allowed" : "denied"));
}

}  // namespace corvinex::terminal
