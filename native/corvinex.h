/* The plain C interface of the native layer. Strings are NUL-terminated UTF-8 owned by the caller. */
#ifndef CORVINEX_H
#define CORVINEX_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decides the camera and microphone requests of a web view (a WebKitWebView under GTK; null does nothing):
 * granted without asking while the web view shows a page of `app_url`'s origin, refused otherwise. Main thread. */
void corvinex_media_install(void* webview, const char* app_url);

/* ---- Dialogs. Main thread only: called on any other thread they show nothing and answer 0 (NULL, nothing).
 * Texts are required (never NULL); invalid UTF-8 is shown with U+FFFD. Each blocks until its dialog closes. */

/* "Allow this local agent action?" with the detail and the buttons "Deny" (the default), "Allow once",
 * "Allow for this session" and, when offer_always is non-zero, "Always allow". Answers 1, 2, 3 for those,
 * 0 for "Deny" and every other way the dialog ends. The detail's first paragraph (up to its first blank line)
 * is the text that may be long and scrolls; the paragraphs after it stay in view below it. */
int32_t corvinex_approve(const char* detail, int32_t offer_always);
/* The same with the message "Allow this terminal?". */
int32_t corvinex_approve_terminal(const char* detail, int32_t offer_always);
/* An informational dialog with one button "OK". */
void corvinex_notice(const char* title, const char* text);
/* Brought to the front: the title, a warning that only the user's own account should be connected, and
 * "Connect" / "Cancel"; Return and Escape choose "Cancel". Answers 1 only for "Connect". */
int32_t corvinex_confirm_connect(const char* title);
/* Brought to the front: the title, why Claude Code asks, and "Allow" / "Not now"; Return and Escape choose
 * "Not now". Answers 1 only for "Allow". */
int32_t corvinex_confirm_trust(const char* title);
/* A chooser of exactly one existing folder. The path's bytes as the file system has them, in a buffer to hand
 * to corvinex_free_folder, or NULL when cancelled. */
char* corvinex_choose_folder(void);
void corvinex_free_folder(char* path);
/* Brought to the front: message, informative text, the primary button and, unless its title is empty, the
 * secondary one. Answers 1 only for the primary button. */
int32_t corvinex_update_alert(const char* message, const char* informative, const char* primary,
                              const char* secondary);
/* When the program ends: every dialog open now closes with its refusing answer, as when the user closes its
 * window, and every later call answers its refusing value at once without showing anything. */
void corvinex_dialogs_end(void);

/* ---- Keychain items: Secret Service items with the attributes service, account "api-key" and access_group
 * (a NULL group is stored and looked up as ""). Any thread. Statuses: 0 success, -25300 not found, -50 a bad
 * parameter or an item larger than the buffer, -128 an unlock prompt dismissed, CORVINEX_KEYCHAIN_UNAVAILABLE
 * when no Secret Service answers (there is never a fallback to a plain file), another negative code for other
 * failures. Items are kept as they are stored; there is no form that ties an item to this device only. */
#define CORVINEX_KEYCHAIN_UNAVAILABLE (-25291)

/* Replaces the secret of the matching item (its label stays), else adds an item with the label. */
int32_t corvinex_keychain_set(const char* service, const char* group, const uint8_t* data, size_t length,
                              const char* label);
/* Copies the matching item's bytes into buffer and their count into *out_length. -50 when capacity is negative
 * or smaller than the item (nothing written); an empty item answers 0 with length 0. */
int32_t corvinex_keychain_get(const char* service, const char* group, uint8_t* buffer, ptrdiff_t capacity,
                              ptrdiff_t* out_length);
/* 0 when the matching item exists, -25300 when it does not. */
int32_t corvinex_keychain_exists(const char* service, const char* group);
/* Deletes the matching items; an absent item answers 0. */
int32_t corvinex_keychain_delete(const char* service, const char* group);
/* The process's keychain access group written into buffer with a NUL, answering its length; -1 when the
 * process has none (always, on this platform) or the buffer is too small. */
ptrdiff_t corvinex_keychain_access_group(char* buffer, ptrdiff_t capacity);

/* ---- Dictation. Any thread; none of them waits for recognition work. */

/* The engine's one callback: gen is the caller's generation; kind 1 is text (a the committed text, b the live
 * text, both never NULL), kind 2 the end (a a failure code or NULL for a normal end, b NULL). The strings are
 * the engine's and valid only during the call. One call at a time per session; never after kind 2. */
typedef void (*SpeechEmit)(uint64_t gen, int32_t kind, const char* a, const char* b);

/* True when dictation can run here: a recogniser model is installed and audio capture can be made. */
bool corvinex_speech_available(void);
/* Starts a session named gen for the language tag (NULL or empty: the process locale), replacing the current
 * one, which ends without a further callback. Never refused; failures arrive as kind 2. */
void corvinex_speech_start(uint64_t gen, const char* locale, SpeechEmit emit);
/* Ends the session gen keeping its last words: remaining text, then kind 2 with NULL. Another gen: nothing. */
void corvinex_speech_stop(uint64_t gen);
/* Ends the session gen with no further callback at all. Another gen: nothing. */
void corvinex_speech_cancel(uint64_t gen);

#ifdef __cplusplus
}
#endif
#endif
