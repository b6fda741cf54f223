// A member (a sink, a viewer's relay) attached to its host (a camera source, an output) for a
// scope, and detached on every way out of it, an exception included: the host must never keep a
// pointer to a member that has gone.
#pragma once

template <class Host, class Member>
class Attachment {
 public:
  Attachment(Host& host, Member& member) : host_(host), member_(member) {
    try {
      host_.attach(member_);
    } catch (...) {
      // An attach that threw half way may have listed the member already.
      host_.detach(member_);
      throw;
    }
  }
  ~Attachment() { host_.detach(member_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Host& host_;
  Member& member_;
};
