// The dictation engine: the C entry points, the current session and each session's lifecycle.

#include "speech_engine.hpp"

#include <cctype>
#include <thread>

#include "corvinex.h"

namespace corvinex::dictation {
namespace {

// How long a stopped session may take to wind down before it is cut off with the text it reached.
constexpr std::chrono::nanoseconds kSettleLimit{1'500'000'000};

std::atomic<int> live_threads{0};

// Runs tasks one at a time in the order posted, on a thread that lives only while tasks are waiting.
class Executor : public std::enable_shared_from_this<Executor> {
 public:
  void post(std::function<void()> task) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (!draining_) draining_ = start = true;
    }
    if (!start) return;
    ++live_threads;
    try {
      std::thread([self = shared_from_this()] { self->drain(); }).detach();
    } catch (...) {
      --live_threads;
      std::lock_guard lock(mutex_);
      tasks_.clear();
      draining_ = false;
    }
  }

  // Posts `task` and waits until it has run. Never called on the executor's own thread.
  void run(std::function<void()> task) {
    auto done = std::make_shared<Job>();  // used only for its signal
    post([task = std::move(task), done] {
      try {
        task();
      } catch (...) {
      }
      done->cancel();
    });
    done->cancelled_within(std::chrono::hours(24 * 365));
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
          draining_ = false;
          break;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task that throws is dropped; the session's later tasks still run.
      }
    }
    --live_threads;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool draining_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::uint64_t gen, SpeechEmit emit, Platform& platform)
      : gen_(gen), emit_(emit), platform_(platform), executor_(std::make_shared<Executor>()) {}

  std::uint64_t gen() const { return gen_; }

  void post(std::function<void(Session&)> task) {
    executor_->post([self = shared_from_this(), task = std::move(task)] { task(*self); });
  }
  void run(std::function<void(Session&)> task) {
    executor_->run([self = shared_from_this(), task = std::move(task)] { task(*self); });
  }

  // Runs on a job thread; hops onto the executor for every look at the session.
  void begin(std::optional<std::string> locale) {
    const bool granted = platform_.permit();
    std::optional<std::string> model;
    bool go_on = false;
    run([&](Session& self) {
      if (!granted) return self.fail(DictationFailure::notAllowed);
      if (self.phase_ != Phase::starting) return self.teardown();  // abandoned
      const std::string tag = locale && !locale->empty() ? *locale : self.platform_.locale();
      model = model_for(tag);
      if (!model) return self.fail(DictationFailure::language);
      go_on = true;
    });
    if (!go_on) return;
    // One start at a time takes its recogniser, and only while it is still the start in progress: a start
    // that a newer one replaced meanwhile takes none, so it never waits for the newer one's recogniser nor
    // makes one beside it.
    static auto* turn =
        new std::mutex;  // kept for the life of the process: detached threads may outlive exit
    std::lock_guard taking(*turn);
    bool abandoned = false;
    run([&](Session& self) {
      abandoned = self.phase_ != Phase::starting;
      if (abandoned) self.teardown();
    });
    if (abandoned) return;
    std::unique_ptr<Recogniser> recogniser = platform_.recogniser(*model);
    run([&](Session& self) {
      if (self.phase_ != Phase::starting) return self.teardown();  // abandoned
      if (!recogniser) return self.fail(DictationFailure::unavailable);
      self.listen(std::move(recogniser));
    });
  }

  void stop() {
    switch (phase_) {
      case Phase::starting:
        phase_ = Phase::ended;
        teardown();
        emit_end(nullptr);
        break;
      case Phase::listening:
        settle();
        break;
      default:
        break;
    }
  }

  void cancel() {
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    teardown();
  }

 private:
  // The last step of a start, on the executor after the last wait: capture format, feed, result consumer,
  // then the capture itself, so no audio arrives before its consumer runs.
  void listen(std::unique_ptr<Recogniser> recogniser) {
    std::unique_ptr<Capture> capture = platform_.capture();
    if (!capture) return fail(DictationFailure::audio);
    const AudioFormat format = capture->format();
    if (format.rate <= 0 || format.channels <= 0) return fail(DictationFailure::audio);
    auto input = std::make_shared<Feed<AudioChunk>>();
    input_ = input;
    results_ = Job::start([recogniser = std::shared_ptr<Recogniser>(std::move(recogniser)), input,
                           weak = weak_from_this()](Job& job) { consume(*recogniser, *input, weak, job); });
    capture_ = std::move(capture);
    std::weak_ptr<Session> weak = weak_from_this();
    CaptureEvents events;
    // The capture's thread only appends; the consumer converts and decodes.
    events.audio = [input](AudioChunk chunk) { input->push(std::move(chunk)); };
    events.ended = [weak] {
      // A stream that ends by itself ends the session like a recogniser that stops: with its last words.
      if (auto self = weak.lock())
        self->post([](Session& s) {
          if (s.phase_ == Phase::listening) s.settle();
        });
    };
    events.failed = [weak] {
      if (auto self = weak.lock()) self->post([](Session& s) { s.broke(DictationFailure::audio); });
    };
    if (!capture_->start(std::move(events))) return fail(DictationFailure::audio);
    tapped_ = true;
    if (phase_ == Phase::starting) phase_ = Phase::listening;
  }

  // The result consumer: feeds the audio to the recogniser and hands each result to the session in order.
  static void consume(Recogniser& recogniser, Feed<AudioChunk>& input, const std::weak_ptr<Session>& weak,
                      Job& job) {
    auto deliver = [&](const Result<std::vector<Heard>>& results) {
      if (!results) {
        if (auto self = weak.lock()) self->post([](Session& s) { s.broke(DictationFailure::unavailable); });
        return false;
      }
      for (const Heard& heard : *results) {
        if (auto self = weak.lock())
          self->post([heard](Session& s) {
            if (s.phase_ != Phase::ended) s.apply(heard);
          });
      }
      return true;
    };
    while (auto chunk = input.pop()) {
      if (job.cancelled()) return;
      auto samples = convert(*chunk, kRecogniserFormat);
      if (!samples) continue;
      if (!deliver(recogniser.process(*samples))) return;
    }
    if (job.cancelled()) return;
    deliver(recogniser.finish());
  }

  // The result rule: a final result joins the committed text, a tentative one becomes the live text.
  void apply(const Heard& heard) {
    if (heard.is_final) {
      append_segment(committed_, heard.text);
      live_.clear();
    } else {
      live_ = heard.text;
    }
    emit_text();
  }

  // Recognition or capture failing after the start.
  void broke(DictationFailure failure) {
    if (phase_ == Phase::stopping) return;  // the settle steps end it
    fail(failure);
  }

  void fail(DictationFailure failure) {
    if (phase_ == Phase::stopping) return;
    if (phase_ == Phase::ended) return teardown();
    phase_ = Phase::ended;
    teardown();
    emit_end(code(failure));
  }

  void settle() {
    phase_ = Phase::stopping;
    if (capture_) capture_->stop();
    tapped_ = false;
    if (input_) input_->finish();
    std::weak_ptr<Session> weak = weak_from_this();
    Platform& platform = platform_;
    auto watchdog = Job::start([weak, &platform](Job& job) {
      if (!platform.sleep(kSettleLimit, job)) return;
      if (auto self = weak.lock()) self->post([](Session& s) { s.finishing(); });
    });
    Job::start([results = results_, watchdog, weak](Job&) {
      if (results) results->wait();
      watchdog->cancel();
      if (auto self = weak.lock()) self->post([](Session& s) { s.finishing(); });
    });
  }

  void finishing() {
    if (phase_ != Phase::stopping) return;
    emit_text();
    phase_ = Phase::ended;
    teardown();
    emit_end(nullptr);
  }

  void teardown() {
    if (capture_) {
      capture_->stop();
      capture_.reset();
    }
    tapped_ = false;
    if (input_) {
      input_->cancel();
      input_.reset();
    }
    if (results_) {
      results_->cancel();
      results_.reset();
    }
  }

  void emit_text() {
    if (phase_ == Phase::ended) return;
    emit_(gen_, 1, committed_.c_str(), live_.c_str());
  }
  void emit_end(const char* failure) { emit_(gen_, 2, failure, nullptr); }

  const std::uint64_t gen_;
  const SpeechEmit emit_;
  Platform& platform_;
  const std::shared_ptr<Executor> executor_;
  // Touched only on the executor.
  Phase phase_ = Phase::starting;
  std::string committed_;
  std::string live_;
  bool tapped_ = false;
  std::unique_ptr<Capture> capture_;
  std::shared_ptr<Feed<AudioChunk>> input_;
  std::shared_ptr<Job> results_;
};

std::mutex& session_lock() {
  static std::mutex* lock = new std::mutex;  // kept for the life of the process
  return *lock;
}
std::shared_ptr<Session>& current() {
  static auto* session = new std::shared_ptr<Session>;
  return *session;
}

char ascii_lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

const char* code(DictationFailure failure) {
  switch (failure) {
    case DictationFailure::notAllowed:
      return "not-allowed";
    case DictationFailure::unavailable:
      return "service-not-allowed";
    case DictationFailure::language:
      return "language-not-supported";
    case DictationFailure::audio:
      break;
  }
  return "audio-capture";
}

std::optional<std::vector<std::int16_t>> convert(const AudioChunk& chunk, AudioFormat target) {
  if (!(chunk.format == target)) return std::nullopt;
  const std::size_t count = chunk.bytes.size() / 2;
  if (count == 0) return std::nullopt;
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(chunk.bytes[2 * i] | (chunk.bytes[2 * i + 1] << 8));
  }
  return samples;
}

std::optional<std::string> model_for(std::string_view tag) {
  const std::size_t end = tag.find_first_of("-_.@");
  const std::string_view language = tag.substr(0, end);
  if (language.size() == 2 && ascii_lower(language[0]) == 'e' && ascii_lower(language[1]) == 'n') {
    return std::string("en-us");
  }
  return std::nullopt;
}

std::string process_locale(const std::function<std::optional<std::string>(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = getenv(name);
    if (!value || value->empty()) continue;
    const std::string_view language = std::string_view(*value).substr(0, value->find_first_of("-_.@"));
    if (language == "C" || language == "POSIX") break;
    return *value;
  }
  return "en-US";
}

void append_segment(std::string& committed, std::string_view segment) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (!committed.empty() && !segment.empty() && !space(committed.back()) && !space(segment.front())) {
    committed += ' ';
  }
  committed += segment;
}

std::shared_ptr<Job> Job::start(std::function<void(Job& job)> body) {
  auto job = std::make_shared<Job>();
  ++live_threads;
  try {
    std::thread([job, body = std::move(body)] {
      try {
        body(*job);
      } catch (...) {
        // Nothing leaves a job's thread.
      }
      {
        std::lock_guard lock(job->mutex_);
        job->done_ = true;
      }
      job->changed_.notify_all();
      --live_threads;
    }).detach();
  } catch (...) {
    --live_threads;
    std::lock_guard lock(job->mutex_);
    job->done_ = true;
  }
  return job;
}

void Job::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool Job::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Job::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
}

bool Job::cancelled_within(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return cancelled_; });
}

int running_threads() {
  return live_threads.load();
}

}  // namespace corvinex::dictation

using corvinex::dictation::Job;
using corvinex::dictation::Session;

extern "C" bool corvinex_speech_available(void) {
  try {
    return corvinex::dictation::platform().available();
  } catch (...) {
    return false;
  }
}

extern "C" void corvinex_speech_start(uint64_t gen, const char* locale, SpeechEmit emit) {
  if (!emit) return;
  try {
    std::optional<std::string> tag;
    if (locale) tag = std::string(locale);
    auto session = std::make_shared<Session>(gen, emit, corvinex::dictation::platform());
    std::shared_ptr<Session> old;
    {
      std::lock_guard lock(corvinex::dictation::session_lock());
      old = std::exchange(corvinex::dictation::current(), session);
    }
    // The old session's capture is gone before the new one asks for anything.
    Job::start([old, session, tag](Job&) {
      if (old) old->run([](Session& s) { s.cancel(); });
      session->begin(tag);
    });
  } catch (...) {
    // A start never fails toward its caller.
  }
}

extern "C" void corvinex_speech_stop(uint64_t gen) {
  try {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(corvinex::dictation::session_lock());
      session = corvinex::dictation::current();
    }
    if (!session || session->gen() != gen) return;
    session->post([](Session& s) { s.stop(); });
  } catch (...) {
  }
}

extern "C" void corvinex_speech_cancel(uint64_t gen) {
  try {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(corvinex::dictation::session_lock());
      auto& slot = corvinex::dictation::current();
      if (!slot || slot->gen() != gen) return;
      session = std::exchange(slot, nullptr);
    }
    session->post([](Session& s) { s.cancel(); });
  } catch (...) {
  }
}
