/* The plain C interface of the native layer. Strings are NUL-terminated UTF-8 owned by the caller. */
#ifndef CORVINEX_H
#define CORVINEX_H
#ifdef __cplusplus
extern "C" {
#endif

/* Decides the camera and microphone requests of a web view (a WebKitWebView under GTK; null does nothing):
 * granted without asking while the web view shows a page of `app_url`'s origin, refused otherwise. Main thread. */
void corvinex_media_install(void* webview, const char* app_url);

#ifdef __cplusplus
}
#endif
#endif
