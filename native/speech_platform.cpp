// The platform the program's dictation runs on: the Linux one with the default microphone. A test program
// that links its own definition of dictation::platform() keeps this file out of its link.

#include "speech_linux.hpp"

namespace corvinex::dictation {

Platform& platform() {
  static Platform* instance = linux_platform(AudioSource{}).release();  // lives as long as the process
  return *instance;
}

}  // namespace corvinex::dictation
