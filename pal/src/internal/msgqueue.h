// What the message queues (msgqueue/queue.cpp) and the windows (msgqueue/window.cpp) use of each other.
#pragma once

#include <cstdlib>
#include <vector>

#include "pal/window.h"

namespace pal {

// ---- queues ----
// Gives the calling thread its queue if it has none yet.
void queue_ensure();
// Posts m (with its hwnd) to the queue of thread tid. FALSE with ERROR_INVALID_THREAD_ID when the thread has
// no queue, ERROR_NOT_ENOUGH_QUOTA when it is full.
BOOL queue_post(DWORD tid, UINT msg, HWND hwnd, WPARAM w, LPARAM l);
// Drops the messages posted to hwnd that wait in the queue of thread tid.
void queue_purge_window(DWORD tid, HWND hwnd);
// Hands the message to thread tid, which runs the window procedure when it next looks at its queue, and
// waits for the result (running the procedures of messages sent to this thread meanwhile). 0 when the thread
// has no queue or ends first.
LRESULT queue_send(DWORD tid, HWND hwnd, UINT msg, WPARAM w, LPARAM l);

// ---- windows ----
// Calls the procedure of a window of this thread; 0 (and *found false) when hwnd is no live window.
LRESULT window_call(HWND hwnd, UINT msg, WPARAM w, LPARAM l, bool *found = nullptr);
// The thread of a live window; false when hwnd is none.
bool window_thread(HWND hwnd, DWORD *tid);
// hwnd and its descendants, for a message filter by window; empty when hwnd is no live window.
std::vector<HWND> window_family(HWND hwnd);
// Drops the windows of a thread that ends, without messages.
void windows_thread_ended(DWORD tid);

// The desktop's size: env PAL_DESKTOP_SIZE "<cx>x<cy>", 1920x1080 when unset or malformed.
inline SIZE desktop_size() {
    SIZE s{1920, 1080};
    const char *v = getenv("PAL_DESKTOP_SIZE");
    if (!v) return s;
    char *end = nullptr;
    long cx = strtol(v, &end, 10);
    if (!end || *end != 'x') return s;
    char *end2 = nullptr;
    long cy = strtol(end + 1, &end2, 10);
    if (!end2 || *end2 || cx <= 0 || cy <= 0 || cx > 100000 || cy > 100000) return s;
    return SIZE{static_cast<LONG>(cx), static_cast<LONG>(cy)};
}

}  // namespace pal
