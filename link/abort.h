// A stop of the engine, or a disconnect queued behind the running command,
// asks that command to end at its next wait or read: the link's handshake
// waits, timed reads and pauses then end with ERR_CANCELLED, and the retry
// loops above them make no further attempt. The engine raises and lowers
// the request; nothing in link/ knows why it was made.
#pragma once

namespace quor {

void SetAbortRequested(bool requested);
bool AbortRequested();

// A pause in an exchange, cut short by a stop: 0, or ERR_CANCELLED when a
// stop was asked for before it ended.
int PauseMillis(int milliseconds);

// The longest a pause sleeps before it looks for a stop again: short enough
// that a stop is seen well within the 50 ms it is promised in.
constexpr int kPauseSliceMs = 10;

}  // namespace quor
