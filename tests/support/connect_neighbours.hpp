// Test doubles for what Connect asks of other units: a CLI check that accepts every CLI (or none), probes
// run unsandboxed as plain children, an in-memory keychain of API keys, a recorded harness wish, and a Claude
// credential and configured folder the test sets.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "connect/neighbours.hpp"

namespace corvinex::testing {

struct ConnectDoubles {
  std::mutex mutex;
  bool runnable = true;
  std::map<std::string, std::string> keychain;  // service -> key
  std::optional<std::string> keychain_failure;  // every keychain change fails with this
  std::vector<bool> follows;                    // each harness wish, in order
  // The Claude credential: none, a token, or a message such as an expired sign-in.
  Result<std::optional<std::string>> credential = std::optional<std::string>();
  std::optional<std::filesystem::path> claude_folder;
  std::vector<std::string> probe_tokens;  // the token each probe was given ("" for none)
  std::size_t probes = 0;
  std::optional<std::string> launch_failure;  // every probe's launch fails with this

  // The scripted trust dialog: each question takes the next answer (none: not answered), and waits while
  // `hold_trust` is set.
  std::deque<std::optional<bool>> trust_answers;
  std::vector<std::string> trust_texts;
  std::atomic<bool> hold_trust{false};

  std::vector<bool> follow_calls();
  std::size_t trust_questions();
};

// Neighbours whose entries answer from `doubles`; probes run with PATH=/usr/bin:/bin and nothing else.
connect::Neighbours connect_neighbours(const std::shared_ptr<ConnectDoubles>& doubles);

}  // namespace corvinex::testing
