#pragma once
// What the module exports: plain functions with C names, looked up by the
// program through platform::media_function. A failure the libraries report
// comes back in `error` (the call answers false); exceptions thrown by a
// callback of the caller pass through unchanged.

#define CORVANE_MEDIA_EXPORT extern "C" __attribute__((visibility("default")))
