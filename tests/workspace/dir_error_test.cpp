/*
 * Checks how a failed folder operation becomes a message for the user: why_io turns an error
 * number into a Why, why_text gives its wording, and DirError::reason puts the path in front.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "workspace/initiative_tree.hpp"

namespace corvinex {
namespace {

using initiative::DirError;
using initiative::Why;

// EPERM and EACCES are kept apart because they lead to different messages. Numbers without a
// reason of their own, such as EIO, fall to Unavailable.
TEST(WhyIo, MapsErrorNumbers) {
  const std::pair<int, Why> table[] = {
      {EPERM, Why::Blocked},     {EACCES, Why::NotWritable},
      {ENOTDIR, Why::NotFolder}, {ENOSPC, Why::DiskFull},
      {EROFS, Why::ReadOnly},    {ELOOP, Why::Link},
      {EDQUOT, Why::DiskFull},   {ENOENT, Why::Unavailable},
      {EIO, Why::Unavailable},   {ENAMETOOLONG, Why::Unavailable},
  };
  for (const auto& [number, why] : table) EXPECT_EQ(initiative::why_io(number), why) << number;
  // The nofollow Error overload must agree with the plain number: EROFS gives ReadOnly either way,
  // and invalid input counts as Unavailable.
  EXPECT_EQ(initiative::why_io(harness::nofollow::Error::invalid_input()), Why::Unavailable);
  EXPECT_EQ(initiative::why_io(harness::nofollow::Error{EROFS}), Why::ReadOnly);
}

TEST(DirErrorReason, RendersLabelShownPathAndText) {
  EXPECT_EQ((DirError{"Corvinex/Terminals", "", Why::Link}.reason("~")), "~/Corvinex/Terminals is a link");
  // With an empty path the label stands alone, with no trailing slash.
  EXPECT_EQ((DirError{"", "", Why::OtherOwner}.reason("~")), "~ belongs to another user");
  EXPECT_EQ((DirError{"Corvinex", "", Why::NotFolder}.reason("~")), "~/Corvinex is not a folder");
  const std::pair<Why, const char*> texts[] = {
      {Why::LinkOtherOwner, "links to a folder owned by another user"},
      {Why::LinkIntoWritable, "links into a folder sessions can write"},
      {Why::LinkIntoShared, "links into a folder other users can write"},
      {Why::LinkAboveHome, "links to your home folder or above it"},
      {Why::LinkMissing, "links to a folder that does not exist"},
      {Why::NotWritable, "is not writable by you"},
      {Why::CaseDiffers, "name differs only in case"},
      {Why::Blocked, "is blocked by a file attribute or a security module"},
      {Why::DiskFull, "is on a full disk"},
      {Why::ReadOnly, "is on a read-only disk"},
      {Why::Changed, "changed while it was being made"},
      {Why::Unavailable, "is unavailable"},
  };
  for (const auto& [why, text] : texts) EXPECT_EQ(initiative::why_text(why), text);
  // The explicit length of 6 keeps the zero byte inside the string; a plain literal would stop at
  // "/tmp". Neither this path nor a missing one can be examined, and the answer is then false.
  EXPECT_FALSE(initiative::case_insensitive(std::string("/tmp\0x", 6)));
  EXPECT_FALSE(initiative::case_insensitive("/nonexistent/folder"));
}

}  // namespace
}  // namespace corvinex
