// The start of a test program that needs a session bus: it runs itself again under dbus-run-session with a
// temporary home and XDG folders of its own, so the bus and every service it starts (the keyring daemon among
// them) keep off the user's home and keyring.
#pragma once

namespace corvinex::testing {

// Runs this program again with `marker` set in its environment, and `home_variable` (when given) naming the
// temporary home; gives the rerun's exit status once it has ended and the home is removed. The caller runs
// its tests instead when `marker` is already set.
int rerun_in_private_session(int argc, char** argv, const char* marker, const char* home_variable = nullptr);

}  // namespace corvinex::testing
