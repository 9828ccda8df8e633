/*
 * Checks how initiative and project data is validated, read from the service's JSON and
 * remembered. Listings are read leniently: an unusable row is dropped and the rest is kept.
 * Requests and ids are read strictly, and a bad one is refused as a whole. What was listed goes
 * into a record behind a lock, and a scope is looked up there later, so an id has to be well
 * formed and also listed before it yields a name.
 */
#include "service/initiative_list.hpp"

#include <gtest/gtest.h>

namespace corvinex::initiative {
namespace {

// Contains hex letters, so its upper-case form is a different string. An id of digits only, like
// kB, could not show that case matters.
constexpr const char* kA = "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kB = "11111111-2222-3333-4444-555555555555";
constexpr const char* kP = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

json::Json parse(std::string_view text) {
  return json::parse_strict(text).value();
}

// The first argument says whether the word "scratch" is accepted in place of a UUID. Both forms
// are case-sensitive.
TEST(InitiativeIds, HaveTheLowerCaseUuidFormOrAreScratchWhereAllowed) {
  EXPECT_TRUE(valid_id(false, kA));
  EXPECT_FALSE(valid_id(false, "0B9A4C1E-5D2F-4A6B-8C7D-9E0F1A2B3C4D"));
  EXPECT_FALSE(valid_id(false, "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4"));    // 35 characters
  EXPECT_FALSE(valid_id(false, "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d0"));  // 37
  EXPECT_FALSE(valid_id(false, "0b9a4c1e55d2f-4a6b-8c7d-9e0f1a2b3c4d"));   // no dash at the 9th
  // The length and dashes are right, but "g" is not a hex digit.
  EXPECT_FALSE(valid_id(false, "0b9a4c1g-5d2f-4a6b-8c7d-9e0f1a2b3c4d"));
  EXPECT_FALSE(valid_id(false, "scratch"));
  EXPECT_TRUE(valid_id(true, "scratch"));
  EXPECT_FALSE(valid_id(true, "Scratch"));
}

TEST(InitiativeNames, AreTrimmedAndLimitedTo200Characters) {
  EXPECT_EQ(valid_name("  Launch\u3000").value(), "Launch");  // an ideographic space is white space too
  // 200 characters of four bytes each make 800 bytes and must pass, so the limit can't be counting
  // bytes. One more character, in the list below, fails.
  std::string four_byte;
  for (int i = 0; i < 200; ++i) four_byte += "\U0001F600";
  EXPECT_EQ(valid_name(four_byte).value(), four_byte);
  // Blank names fail because nothing is left after trimming. The tab and U+0085 sit between
  // letters, where trimming can't remove them, so they are refused as control characters.
  for (std::string bad : {std::string("   "), std::string(""), std::string(201, 'x'), std::string("a\tb"),
                          std::string("a\u0085b"), four_byte + "\U0001F600"}) {
    auto result = valid_name(bad);
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error(), "Give the initiative a name (up to 200 characters)");
  }
}

TEST(InitiativePicker, KeepsOnlyUsableRows) {
  std::string long_name(250, 'n');
  // Five rows go in. The second has an upper-case id, the third an id one character short and the
  // fourth a number for a name, which leaves the first and the fifth.
  auto picker = parse_picker(parse(std::string(R"({"initiatives": [
      {"id": ")") + kA + R"(", "name": "  spaced  ", "extra": 1, "projects": [
          {"id": "scratch", "name": "Local"}, {"id": ")" +
                                   kP + R"(", "name": ")" + long_name + R"("},
          {"id": ")" + kP + R"(", "name": 7}, "junk"]},
      {"id": "0B9A4C1E-5D2F-4A6B-8C7D-9E0F1A2B3C4D", "name": "upper"},
      {"id": "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4", "name": "short"},
      {"id": ")" + kB + R"(", "name": 12},
      {"id": ")" + kB + R"(", "name": "", "projects": {"id": "x"}}
    ], "can": {"manage": "true"}})"));
  ASSERT_EQ(picker.initiatives.size(), 2u);
  // Names from the service are not trimmed, unlike names a user types, which go through
  // valid_name.
  EXPECT_EQ(picker.initiatives[0].name, "  spaced  ");
  // Of four projects one survives: "scratch" is no UUID, 7 is no text and "junk" is no object. The
  // survivor's 250-character name is cut to 200 instead of being refused.
  ASSERT_EQ(picker.initiatives[0].projects.size(), 1u);
  EXPECT_EQ(picker.initiatives[0].projects[0], (ProjectRow{kP, std::string(200, 'n')}));
  // An empty name is kept, and a projects value that is an object instead of an array counts as no
  // projects.
  EXPECT_EQ(picker.initiatives[1], (InitiativeRow{kB, "", {}}));
  EXPECT_FALSE(picker.can_create);  // the text "true" is no boolean

  EXPECT_TRUE(parse_picker(parse(R"({"can": {"manage": true}})")).can_create);
  // A wrong type at the top or under "initiatives" gives an empty picker, not an error. The
  // scratch entry is written out even then.
  for (std::string empty : {"{}", "[]", "null", R"({"initiatives": {}})"}) {
    EXPECT_EQ(json::dump(to_json(parse_picker(parse(empty)))),
              R"({"initiatives":[],"can_create":false,"scratch":{"id":"scratch","name":"Scratch"}})")
        << empty;
  }
}

TEST(InitiativePicker, CutsNamesByCharactersNotBytes) {
  std::string name;
  // Each letter takes two bytes, so 201 of them are 402 bytes. Cutting to 200 characters leaves
  // 400 bytes; a cut at 200 bytes would leave only 100 letters.
  for (int i = 0; i < 201; ++i) name += "\u00e9";
  auto row = parse_initiative(json::Json{{"id", kA}, {"name", name}});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, name.substr(0, 400));
  EXPECT_FALSE(parse_initiative(json::Json{{"name", "no id"}}));
  EXPECT_FALSE(parse_initiative(json::Json::array({kA, "x"})));
}

TEST(InitiativeRecord, KnowsWhatWasListedAndScratch) {
  // Starts with nothing listed. Three outcomes follow: the scratch project is known without a
  // listing, an ill-formed id is told to choose, and a well-formed but unlisted id is told to
  // choose from the list.
  Initiatives initiatives;
  {
    // The guard lives in its own block because remember needs the same lock; it must be released
    // before the calls below.
    auto names = initiatives.names.lock();
    EXPECT_EQ(known(**names, Scope{ScopeKind::Project, "scratch"}).value(), "Scratch");
    // Scratch exists only as a project. As an initiative the same id counts as ill-formed.
    EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, "scratch"}).error(),
              "Choose an initiative or project");
    EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, "ABC"}).error(), "Choose an initiative or project");
    EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, kA}).error(),
              "Choose an initiative or project from the list");
  }
  ASSERT_TRUE(remember(initiatives, {{kA, "Alpha", {{kP, "Pilot"}}}}, true).ok());
  // The last argument says whether this is a full listing. With false the row is added, so Alpha
  // and its project Pilot stay known beside Beta.
  ASSERT_TRUE(remember(initiatives, {{kB, "Beta", {}}}, false).ok());
  {
    auto names = initiatives.names.lock();
    EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, kA}).value(), "Alpha");
    EXPECT_EQ(known(**names, Scope{ScopeKind::Project, kP}).value(), "Pilot");
    EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, kB}).value(), "Beta");
    // The kind is part of the key.
    EXPECT_FALSE(known(**names, Scope{ScopeKind::Project, kA}).ok());
  }
  // A new listing replaces everything: what it no longer holds is no longer known.
  ASSERT_TRUE(remember(initiatives, {{kB, "Beta 2", {}}}, true).ok());
  auto names = initiatives.names.lock();
  EXPECT_FALSE(known(**names, Scope{ScopeKind::Initiative, kA}).ok());
  EXPECT_FALSE(known(**names, Scope{ScopeKind::Project, kP}).ok());
  EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, kB}).value(), "Beta 2");
}

TEST(InitiativeRecord, APoisonedLockIsReported) {
  Initiatives initiatives;
  try {
    auto names = initiatives.names.lock();
    // The throw unwinds while the guard is held, and that is what poisons the lock. The value 1
    // has no meaning beyond being caught just below.
    throw 1;
  } catch (int) {
  }
  // An empty listing would be harmless by itself, so the error can only come from the lock.
  auto result = remember(initiatives, {}, true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Initiatives unavailable");
}

// A record may arrive as an object or as an array of its fields in order. An unknown key or a
// wrong type is an error here, not something to skip.
TEST(InitiativeRequests, ReadTheNameRecordAndScopes) {
  EXPECT_EQ(read_create_request(parse(R"({"name": "x"})"))->name, "x");
  EXPECT_EQ(read_create_request(parse(R"(["x"])"))->name, "x");
  EXPECT_FALSE(read_create_request(parse(R"({"name": "x", "other": 1})")).ok());
  EXPECT_FALSE(read_create_request(parse(R"({"name": 1})")).ok());
  EXPECT_FALSE(read_scope(parse(R"({"kind": "project", "id": "scratch", "x": 1})")).ok());
  // By position: the kind first, then the id.
  EXPECT_EQ(read_scope(json::Json::array({"initiative", kA}))->id, kA);
}

}  // namespace
}  // namespace corvinex::initiative
