#pragma once
// The credentials of the runs the service starts (an agent's command, a
// workflow's shell step). Each run gets one of its own in its environment
// for as long as it runs, so the companion program it may call can reach the
// few routes that do a run's model work (image analysis, transcription)
// however the web server judges callers; any other route refuses it. Only
// digests are kept, so a look-up tells nothing of a credential by its time.
//
// Threading: any thread.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvane::core {

class RunCredentials {
 public:
  // A new credential (48 hexadecimal digits), valid until revoked.
  std::string issue();
  void revoke(std::string_view credential);
  bool valid(std::string_view credential) const;
  std::size_t live() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> digests_;
};

}  // namespace corvane::core
