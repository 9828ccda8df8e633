// The Linux dictation platform: GStreamer brings the audio as 16 kHz mono S16LE to an appsink, pocketsphinx
// decodes it; its partial hypothesis while in speech is the tentative text and its hypothesis when the
// utterance ends (the in-speech flag falls) the final one.

#include "speech_linux.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/shared_library.hpp"

namespace corvinex::dictation {
namespace {

constexpr const char* kModelRoot = "/usr/share/pocketsphinx/model/";
constexpr const char* kCaps = "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved";

bool gst_ready() {
  static const bool ready = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }();
  return ready;
}

// pocketsphinx (with sphinxbase and the numerical libraries below it), opened by the first recogniser rather
// than at the program's start: most runs never dictate.
struct Sphinx {
  decltype(&::err_set_logfp) err_set_logfp = nullptr;
  decltype(&::cmd_ln_init) cmd_ln_init = nullptr;
  decltype(&::cmd_ln_free_r) cmd_ln_free_r = nullptr;
  decltype(&::ps_args) ps_args = nullptr;
  decltype(&::ps_init) ps_init = nullptr;
  decltype(&::ps_free) ps_free = nullptr;
  decltype(&::ps_start_stream) ps_start_stream = nullptr;
  decltype(&::ps_get_feat) ps_get_feat = nullptr;
  decltype(&::ps_start_utt) ps_start_utt = nullptr;
  decltype(&::ps_process_raw) ps_process_raw = nullptr;
  decltype(&::ps_get_in_speech) ps_get_in_speech = nullptr;
  decltype(&::ps_get_hyp) ps_get_hyp = nullptr;
  decltype(&::ps_end_utt) ps_end_utt = nullptr;
};

// The loaded library, or nullptr when it cannot be loaded. A decoder exists only once it has loaded.
const Sphinx* sphinx() {
  // sphinxbase's functions are found through pocketsphinx, which depends on it.
  return shared_library::table<Sphinx>(
      "libpocketsphinx.so.3", [](const shared_library::Library& lib, Sphinx& api) {
        return CORVINEX_BIND(lib, api, err_set_logfp) && CORVINEX_BIND(lib, api, cmd_ln_init) &&
               CORVINEX_BIND(lib, api, cmd_ln_free_r) && CORVINEX_BIND(lib, api, ps_args) &&
               CORVINEX_BIND(lib, api, ps_init) && CORVINEX_BIND(lib, api, ps_free) &&
               CORVINEX_BIND(lib, api, ps_start_stream) && CORVINEX_BIND(lib, api, ps_get_feat) &&
               CORVINEX_BIND(lib, api, ps_start_utt) && CORVINEX_BIND(lib, api, ps_process_raw) &&
               CORVINEX_BIND(lib, api, ps_get_in_speech) && CORVINEX_BIND(lib, api, ps_get_hyp) &&
               CORVINEX_BIND(lib, api, ps_end_utt);
      });
}

struct ModelFiles {
  std::string hmm, lm, dict;
};
ModelFiles model_files(const std::string& model) {
  const std::string root = std::string(kModelRoot) + model;
  return {root + "/" + model, root + "/" + model + ".lm.bin", root + "/cmudict-" + model + ".dict"};
}

// With no usable capture device autoaudiosrc quietly plays a silent test source in its place: a session would
// listen to nothing and end as if nobody had spoken, so that source counts as no microphone.
bool silent_stand_in(GstElement* pipeline) {
  GstElement* mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic");
  if (!mic) return false;
  bool found = false;
  if (GST_IS_BIN(mic)) {
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(mic));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
      const std::string_view name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
      if (name == "audiotestsrc" || name == "fakesrc") found = true;
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
  }
  gst_object_unref(mic);
  return found;
}

// A loaded model: about 80 MB and most of a second to read, so the process loads each model once and lends
// the decoder to one recogniser at a time.
class Decoder {
 public:
  static std::unique_ptr<Decoder> load(const std::string& model) {
    const Sphinx* api = sphinx();
    if (!api) return nullptr;
    static std::once_flag quiet;
    std::call_once(quiet, [api] { api->err_set_logfp(nullptr); });  // the engine writes no diagnostics
    const ModelFiles files = model_files(model);
    cmd_ln_t* config =
        api->cmd_ln_init(nullptr, api->ps_args(), TRUE, "-hmm", files.hmm.c_str(), "-lm", files.lm.c_str(),
                         "-dict", files.dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!config) return nullptr;
    ps_decoder_t* decoder = api->ps_init(config);
    if (!decoder) {
      api->cmd_ln_free_r(config);
      return nullptr;
    }
    return std::unique_ptr<Decoder>(new Decoder(*api, config, decoder));
  }
  ~Decoder() {
    api_.ps_free(decoder_);
    api_.cmd_ln_free_r(config_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ps_decoder_t* get() const { return decoder_; }
  const Sphinx& api() const { return api_; }

  // Live normalisation learns the channel from every utterance it ends; a borrower starts from what a
  // freshly loaded decoder knows, so a session hears exactly what it would have heard on a decoder of its
  // own.
  void rewind() {
    api_.ps_start_stream(decoder_);
    cmn_t* cmn = normalisation();
    if (!cmn || fresh_mean_.size() != static_cast<std::size_t>(cmn->veclen)) return;
    std::copy(fresh_mean_.begin(), fresh_mean_.end(), cmn->cmn_mean);
    std::copy(fresh_sum_.begin(), fresh_sum_.end(), cmn->sum);
    cmn->nframe = fresh_frames_;
  }

 private:
  Decoder(const Sphinx& api, cmd_ln_t* config, ps_decoder_t* decoder)
      : api_(api), config_(config), decoder_(decoder) {
    if (cmn_t* cmn = normalisation(); cmn && cmn->veclen > 0) {
      fresh_mean_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
      fresh_sum_.assign(cmn->sum, cmn->sum + cmn->veclen);
      fresh_frames_ = cmn->nframe;
    }
  }
  cmn_t* normalisation() const {
    feat_t* feat = api_.ps_get_feat(decoder_);
    return feat ? feat->cmn_struct : nullptr;
  }

  const Sphinx& api_;
  cmd_ln_t* config_;
  ps_decoder_t* decoder_;
  std::vector<mfcc_t> fresh_mean_, fresh_sum_;
  int32 fresh_frames_ = 0;
};

// The decoders of the process, one idle one kept per model. A start waits for the previous session's
// recogniser to give its decoder back (a cancelled consumer lets go within one buffer); one that is held
// longer than kLendWait is not waited for: the start loads a decoder of its own rather than hang.
class Lender {
 public:
  static Lender& instance() {
    static auto* lender = new Lender;  // lives as long as the process
    return *lender;
  }

  std::unique_ptr<Decoder> borrow(const std::string& model) {
    std::unique_lock lock(mutex_);
    Shelf& shelf = shelves_[model];
    // A load under way is always worth waiting for; a decoder lent out is waited for kLendWait from then on.
    auto deadline = std::chrono::steady_clock::time_point::max();
    while (!shelf.idle && (shelf.loading || shelf.out > 0)) {
      if (shelf.loading) {
        deadline = std::chrono::steady_clock::time_point::max();
        returned_.wait(lock);
        continue;
      }
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        deadline = std::chrono::steady_clock::now() + kLendWait;
      }
      if (returned_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    std::unique_ptr<Decoder> decoder = std::move(shelf.idle);
    if (!decoder) {
      // The first load, or the one after a load that failed, is the shelf's; one beside a decoder held too
      // long is the borrower's alone.
      const bool first = !shelf.loading && shelf.out == 0;
      if (first) shelf.loading = true;
      lock.unlock();
      decoder = Decoder::load(model);
      lock.lock();
      if (first) {
        shelf.loading = false;
        returned_.notify_all();
      }
      if (!decoder) return nullptr;
    }
    ++shelf.out;
    lock.unlock();
    decoder->rewind();
    return decoder;
  }

  void give_back(const std::string& model, std::unique_ptr<Decoder> decoder) {
    std::unique_ptr<Decoder> spare;
    {
      std::lock_guard lock(mutex_);
      Shelf& shelf = shelves_[model];
      --shelf.out;
      (shelf.idle ? spare : shelf.idle) = std::move(decoder);
    }
    returned_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kLendWait{3};
  struct Shelf {
    std::unique_ptr<Decoder> idle;
    bool loading = false;
    int out = 0;
  };
  std::mutex mutex_;
  std::condition_variable returned_;
  std::map<std::string, Shelf> shelves_;
};

class SphinxRecogniser final : public Recogniser {
 public:
  SphinxRecogniser(std::string model, std::unique_ptr<Decoder> decoder)
      : model_(std::move(model)), decoder_(std::move(decoder)) {}
  ~SphinxRecogniser() override {
    // An utterance cut off by a cancel is closed, so the next borrower starts a new one.
    if (in_utterance_) decoder_->api().ps_end_utt(decoder_->get());
    Lender::instance().give_back(model_, std::move(decoder_));
  }

  Result<std::vector<Heard>> process(std::span<const std::int16_t> samples) override {
    std::vector<Heard> heard;
    if (!in_utterance_) {
      if (decoder_->api().ps_start_utt(decoder_->get()) < 0) return fail("decoder failed");
      in_utterance_ = true;
    }
    if (decoder_->api().ps_process_raw(decoder_->get(), samples.data(), samples.size(), FALSE, FALSE) < 0) {
      return fail("decoder failed");
    }
    if (decoder_->api().ps_get_in_speech(decoder_->get())) {
      in_speech_ = true;
      const char* hypothesis = decoder_->api().ps_get_hyp(decoder_->get(), nullptr);
      if (hypothesis && *hypothesis && partial_ != hypothesis) {
        partial_ = hypothesis;
        heard.push_back({partial_, false});
      }
    } else if (in_speech_) {
      TRY(end_utterance(heard));
    }
    return heard;
  }

  Result<std::vector<Heard>> finish() override {
    std::vector<Heard> heard;
    if (in_utterance_) TRY(end_utterance(heard));
    return heard;
  }

 private:
  Result<void> end_utterance(std::vector<Heard>& heard) {
    in_utterance_ = in_speech_ = false;
    if (decoder_->api().ps_end_utt(decoder_->get()) < 0) return fail("decoder failed");
    const char* hypothesis = decoder_->api().ps_get_hyp(decoder_->get(), nullptr);
    const std::string text = hypothesis ? hypothesis : "";
    // An empty final result still clears a tentative text that turned out to be noise.
    if (!text.empty() || !partial_.empty()) heard.push_back({text, true});
    partial_.clear();
    return {};
  }

  const std::string model_;
  std::unique_ptr<Decoder> decoder_;
  bool in_utterance_ = false;
  bool in_speech_ = false;
  std::string partial_;
};

// The capture pipeline; its appsink callback only hands buffers on.
class GstCapture final : public Capture {
 public:
  explicit GstCapture(AudioSource source) : source_(std::move(source)) {}
  ~GstCapture() override {
    stop();
    if (pipeline_) gst_object_unref(pipeline_);
  }

  AudioFormat format() const override {
    AudioFormat format;
    if (!gst_ready()) return format;
    GstCaps* caps = gst_caps_from_string(kCaps);
    if (!caps) return format;
    if (gst_caps_get_size(caps) == 1) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      if (!gst_structure_get_int(s, "rate", &format.rate)) format.rate = 0;
      if (!gst_structure_get_int(s, "channels", &format.channels)) format.channels = 0;
    }
    gst_caps_unref(caps);
    return format;
  }

  Result<void> start(CaptureEvents events) override {
    if (!gst_ready()) return fail("no audio");
    events_ = std::move(events);
    const std::string head = source_.file ? "filesrc name=file ! wavparse" : "autoaudiosrc name=mic";
    const std::string description =
        head + " ! audioconvert ! audioresample ! capsfilter caps=\"" + kCaps +
        "\" ! appsink name=sink emit-signals=false max-buffers=0 sync=" + (source_.paced ? "true" : "false");
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error) {
      g_error_free(error);
      if (pipeline_) gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return fail("no audio");
    }
    if (source_.file) {
      GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline_), "file");
      g_object_set(file, "location", source_.file->c_str(), nullptr);
      gst_object_unref(file);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = [](GstAppSink*, gpointer self) { static_cast<GstCapture*>(self)->ended(); };
    callbacks.new_sample = [](GstAppSink* sink, gpointer self) {
      static_cast<GstCapture*>(self)->sample(sink);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer self) {
          if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) static_cast<GstCapture*>(self)->failed();
          return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
    // The device is chosen on the way to READY, before any audio flows.
    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE ||
        silent_stand_in(pipeline_)) {
      stop();
      return fail("no audio");
    }
    running_ = true;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
      stop();
      return fail("no audio");
    }
    return {};
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    // Joins the streaming threads: no callback runs after this.
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

 private:
  bool running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void sample(GstAppSink* sink) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return;
    AudioChunk chunk;
    if (GstCaps* caps = gst_sample_get_caps(sample); caps && gst_caps_get_size(caps) == 1) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const char* format = gst_structure_get_string(s, "format");
      if (format && std::string_view(format) == "S16LE") {
        gst_structure_get_int(s, "rate", &chunk.format.rate);
        gst_structure_get_int(s, "channels", &chunk.format.channels);
      }
    }
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        chunk.bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
      }
    }
    gst_sample_unref(sample);
    if (running() && events_.audio) events_.audio(std::move(chunk));
  }
  void ended() {
    if (running() && events_.ended) events_.ended();
  }
  void failed() {
    if (running() && events_.failed) events_.failed();
  }

  const AudioSource source_;
  GstElement* pipeline_ = nullptr;
  CaptureEvents events_;
  std::mutex mutex_;
  bool running_ = false;
};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(AudioSource source) : source_(std::move(source)) {}

  bool available() override {
    const ModelFiles files = model_files("en-us");
    for (const auto& path : {files.hmm, files.lm, files.dict}) {
      std::error_code error;
      if (!std::filesystem::exists(path, error)) return false;
    }
    if (!gst_ready()) return false;
    std::vector<const char*> elements{"audioconvert", "audioresample", "capsfilter", "appsink"};
    if (source_.file) {
      elements.insert(elements.end(), {"filesrc", "wavparse"});
    } else {
      elements.push_back("autoaudiosrc");
    }
    for (const char* name : elements) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) return false;
      gst_object_unref(factory);
    }
    return true;
  }

  bool permit() override { return true; }

  std::string locale() override {
    return process_locale([](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (!value) return std::nullopt;
      return std::string(value);
    });
  }

  std::unique_ptr<Recogniser> recogniser(const std::string& model) override {
    std::unique_ptr<Decoder> decoder = Lender::instance().borrow(model);
    if (!decoder) return nullptr;
    return std::make_unique<SphinxRecogniser>(model, std::move(decoder));
  }

  // A start may come before anything asked whether dictation is available, so GStreamer is made ready here
  // too: every use of it goes through a capture.
  std::unique_ptr<Capture> capture() override {
    if (!gst_ready()) return nullptr;
    return std::make_unique<GstCapture>(source_);
  }

  bool sleep(std::chrono::nanoseconds delay, Job& job) override { return !job.cancelled_within(delay); }

 private:
  const AudioSource source_;
};

}  // namespace

std::unique_ptr<Platform> linux_platform(AudioSource source) {
  return std::make_unique<LinuxPlatform>(std::move(source));
}

}  // namespace corvinex::dictation
