// Dictation on a machine without a microphone: GStreamer is left with no audio source it would choose, as on
// a machine with no sound card and no sound server, and the real Linux platform runs the session.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string_view>

#include "corvinex.h"
#include "speech_linux.hpp"
#include "support/speech_calls.hpp"

namespace corvinex::dictation {

// The program's own platform: the default microphone.
Platform& platform() {
  static Platform* instance = linux_platform(AudioSource{}).release();  // lives as long as the process
  return *instance;
}

namespace {

using testing::SpeechCall;
using testing::SpeechCalls;

// Ranks every audio source out of autoaudiosrc's choice; it then stands its silent test source in.
void no_capture_devices() {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GList* features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_ELEMENT_FACTORY);
  for (GList* item = features; item; item = item->next) {
    auto* factory = GST_ELEMENT_FACTORY(item->data);
    const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    const std::string_view kind = klass ? klass : "";
    if (kind.find("Source") != kind.npos && kind.find("Audio") != kind.npos) {
      gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), GST_RANK_NONE);
    }
  }
  gst_plugin_feature_list_free(features);
}

TEST(NoMicrophone, TheSessionEndsWithTheAudioFailureAtOnce) {
  no_capture_devices();
  ASSERT_TRUE(corvinex_speech_available()) << "the recogniser model and GStreamer's elements are installed";
  SpeechCalls::clear();
  corvinex_speech_start(7, "en-US", &SpeechCalls::record);
  auto ended = [](const std::vector<SpeechCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const SpeechCall& c) { return c.kind == 2; });
  };
  // No stop is sent: the failure alone ends it, long before anyone would give up on silence.
  ASSERT_TRUE(SpeechCalls::wait_for(ended, std::chrono::seconds(60)));
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{7, 2, "audio-capture", std::nullopt}}));
  // A stop that arrives afterwards says nothing more.
  corvinex_speech_stop(7);
  EXPECT_TRUE(testing::engine_quiet());
  EXPECT_EQ(SpeechCalls::all().size(), 1u);
}

}  // namespace
}  // namespace corvinex::dictation
