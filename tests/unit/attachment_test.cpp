#include "common/attachment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

struct Member {};

// Lists a member before the step of attaching that may throw, as the camera source and the
// output do (the catch-up comes after the listing).
struct Host {
  std::vector<Member*> members;
  bool throwOnAttach = false;
  void attach(Member& member) {
    members.push_back(&member);
    if (throwOnAttach) throw std::runtime_error("catch-up failed");
  }
  void detach(Member& member) { std::erase(members, &member); }
};
using Guard = Attachment<Host, Member>;

TEST(Attachment, ListedForTheScopeOnlyWhateverEndsIt) {
  Host host;
  Member kept, thrown;
  {
    Guard attachment(host, kept);
    EXPECT_EQ(host.members, std::vector<Member*>{&kept});
  }
  EXPECT_TRUE(host.members.empty());
  EXPECT_THROW(
      {
        Guard attachment(host, thrown);
        throw std::runtime_error("viewer gone");
      },
      std::runtime_error);
  EXPECT_TRUE(host.members.empty());
}

TEST(Attachment, AnAttachThatThrowsLeavesNoMemberListed) {
  Host host;
  Member other, member;
  Guard before(host, other);
  host.throwOnAttach = true;
  EXPECT_THROW(Guard(host, member), std::runtime_error);
  EXPECT_EQ(host.members, std::vector<Member*>{&other});
}

}  // namespace
