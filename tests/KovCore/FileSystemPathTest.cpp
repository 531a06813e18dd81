/*
 * Checks the path types built on the core tables: TPath parsing into shared nodes, TFileName and
 * TDirectoryName with mounting points, and their printers, hashes, ordering and joins. Each test
 * runs with a TCoreTablesScope held by the fixture, so the path index and extension tables are
 * available for every path the test builds. A parse result is checked two ways: by its printed
 * text, and by its _PathNode(), because equal paths must reach the very same node. The last test
 * calls the tables' clean-up and start-up functions itself to show a path can be destroyed after
 * its tables are gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "KovCore/Headers/CRC.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/StringFormat.h"
#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;

namespace
{
  // Text prints any of the three path kinds into a std::string so expectations can compare plain
  // text. Parse fills an empty TPath from a [begin, end) range measured with strlen, so it cannot
  // carry an embedded NUL; the NUL case calls Fill directly.
  class FileSystemPathTest : public ::testing::Test
  {
  protected:
    static std::string Text(const TPath& parPath) { return parPath.ToString().c_str(); }
    static std::string Text(const TFileName& parName) { return parName.ToString().c_str(); }
    static std::string Text(const TDirectoryName& parName) { return parName.ToString().c_str(); }
    static TPath Parse(const char* parText)
    {
      TPath path;
      path.Fill(TPath::range_type(parText, parText + std::strlen(parText)));
      return path;
    }

    // A member, so it is constructed before the test body runs and covers every path the test
    // itself creates.
    Testing::TCoreTablesScope FScope;
  };
}

TEST_F(FileSystemPathTest, ParsingSeparatorsDotsAndExtensions)
{
  // Every spelling of one path reaches the same node.
  const TPath reference = Parse("a/b/c.ext");
  // Backslashes, doubled, leading and trailing separators, a '.' component, a '..' that cancels x,
  // and an upper-case extension must all reduce to a/b/c.ext. The last works because the extension
  // keeps its first spelling, ext.
  for (const char* text : {"a\\b\\c.ext", "/a//b/./c.ext/", "a/x/../b/c.ext", "a/b/c.EXT"})
    EXPECT_EQ(Parse(text)._PathNode(), reference._PathNode()) << text;

  struct TCase
  {
    const char* In;
    const char* Out;
  };
  // A '..' that meets a real component removes it; one with nothing left to remove is kept. For
  // example, in a/../.., the first '..' removes a and the second one stays.
  const TCase cases[] = {
    {"../a", "../a"},     // ".." at the front stays
    {"a/../..", ".."},
    {"a/..", ""},
    {"../../a", "../../a"},
    {"abc.", "abc"},      // a trailing '.' is dropped
    {"d/...", ""},        // three dots are ".." and climb like it
    {"...", ".."},
    {"x/.cfg", "x/.cfg"},
    {"", ""},
    {"///", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Text(Parse(c.In)), c.Out) << c.In;
  // A path that climbs back to nothing has no components; a/b/c counts three.
  EXPECT_TRUE(Parse("a/..").empty());
  EXPECT_EQ(Parse("a/b/c").size(), 3u);

  // Extensions take the case first seen; the name part keeps its own.
  Parse("b.txt");
  // b.txt registered the extension as txt, so A.TXT prints with txt while the name part keeps A.
  EXPECT_EQ(Text(Parse("A.TXT")), "A.txt");
  // EqualNoCase ignores case, but the nodes still differ because the name part is stored with its
  // own case.
  EXPECT_TRUE(Parse("A.txt").EqualNoCase(Parse("a.txt")));
  EXPECT_NE(Parse("A.txt")._PathNode(), Parse("a.txt")._PathNode());
}

TEST_F(FileSystemPathTest, RefusedBytesNameTheirComponentOnly)
{
  // Each text has the legal component ok followed by one component holding a forbidden byte: ':'
  // after the start, a wildcard, a quote, an angle bracket, a pipe, or a byte of 0x80 or above.
  const char* bad[] = {"ok/b:c/d", "ok/a*", "ok/?", "ok/\"q", "ok/<", "ok/>", "ok/|", "ok/\x80x"};
  for (const char* text : bad)
  {
    TPath path = Parse("keep/me");
    try
    {
      path.Fill(TPath::range_type(text, text + std::strlen(text)));
      ADD_FAILURE() << text;
    }
    catch (const EInvalidFileName& e)
    {
      // The expected FileNameAsString is only the offending component: the text between the first
      // '/' and the next one, or the end. For ok/b:c/d that is b:c.
      const char* piece = std::strchr(text, '/') + 1;
      const char* end = std::strchr(piece, '/');
      EXPECT_EQ(std::string(e.FileNameAsString), std::string(piece, end ? end : piece + std::strlen(piece))) << text;
      EXPECT_NE(std::string(e.what()).find("Invalid file name, forbidden characters. FileName = "), std::string::npos);
    }
    // The throw happens before the content is replaced, so the earlier keep/me must survive.
    EXPECT_EQ(Text(path), "keep/me") << "a failed parse leaves the path unchanged";
  }
  // The range passes the NUL as an ordinary byte, so b, NUL, c forms one component that contains a
  // forbidden byte.
  const char withNul[] = {'a', '/', 'b', '\0', 'c'};
  EXPECT_THROW(Parse("x").Fill(TPath::range_type(withNul, withNul + 5)), EInvalidFileName);

  // RemoveInvalidCharsIFN deletes forbidden bytes in place and keeps the others in order. A text
  // made only of forbidden bytes ends up empty.
  estring text("a:b*c\x81");
  TPathParser::RemoveInvalidCharsIFN(text);
  EXPECT_TRUE(text == "abc");
  estring onlyBad("::");
  TPathParser::RemoveInvalidCharsIFN(onlyBad);
  EXPECT_TRUE(onlyBad.empty());
}

TEST_F(FileSystemPathTest, ConcatenateAppendOrderHashPrefix)
{
  struct TCase
  {
    const char* Right;
    const char* Out;
  };
  // A '..' on the right climbs into the left path, so a/b joined with ../c drops b. Climbing past
  // the start, as with ../../.., leaves one '..'. An empty right side changes nothing.
  const TCase cases[] = {{"../c", "a/c"}, {"..", "a"}, {"../..", ""}, {"../../..", ".."}, {"", "a/b"}};
  for (const TCase& c : cases)
  {
    TPath left = Parse("a/b");
    left.Concatenate(Parse(c.Right));
    EXPECT_EQ(Text(left), c.Out) << c.Right;
  }
  TPath self = Parse("s/t");
  // The argument is the receiver itself; the result shows it is read as it was before the append.
  self.Concatenate(self);
  EXPECT_EQ(Text(self), "s/t/s/t");
  TPath tail = Parse("c");
  tail.Prepend(Parse("a/b"));
  EXPECT_EQ(Text(tail), "a/b/c");

  // Append adds raw text to the last component. The extension table size is read before and after,
  // so the call must not register tmp as a new extension.
  TPath appended = Parse("a/b");
  const size_t extensions = TFileExtension::GetExtensionName()->size();
  appended.Append(".tmp");
  EXPECT_EQ(Text(appended), "a/b.tmp");
  EXPECT_EQ(TFileExtension::GetExtensionName()->size(), extensions);

  // Ordering goes component by component and ignores case: a < B < c. A shorter path that is a
  // prefix sorts first, and a path is never less than itself. A/b and a/B compare equal, so
  // neither is less.
  EXPECT_TRUE(Parse("a/a") < Parse("a/B"));
  EXPECT_TRUE(Parse("a/B") < Parse("a/c"));
  EXPECT_TRUE(Parse("a") < Parse("a/b"));
  EXPECT_FALSE(Parse("a/b") < Parse("a/b"));
  EXPECT_FALSE(Parse("A/b") < Parse("a/B"));

  // Hash gives x/f and y/f the same value, so the directory part does not change it in these
  // cases.
  EXPECT_EQ(Parse("x/f").Hash(), Parse("y/f").Hash());
  EXPECT_EQ(TPath().Hash(), 515312u);
  EXPECT_EQ(Parse("x/FILE").HashCaseInsensitive(), Parse("y/file").HashCaseInsensitive());

  // IsPrefix matches characters, not whole components, so a/b is a prefix of a/bc/d. The cases
  // also pin its case handling: a/b against a/B passes, but A/b against a/b fails.
  EXPECT_TRUE(IsPrefix(Parse("a/b"), Parse("a/bc/d")));
  EXPECT_TRUE(IsPrefix(Parse("a/b"), Parse("a/B")));
  EXPECT_TRUE(IsPrefix(TPath(), Parse("a")));
  EXPECT_FALSE(IsPrefix(Parse("A/b"), Parse("a/b")));
  EXPECT_FALSE(IsPrefix(Parse("a/b/c"), Parse("a/b")));

  // ContainsToken looks for a whole component and is case-sensitive.
  EXPECT_TRUE(Parse("q/r").ContainsToken(estring("r")));
  EXPECT_FALSE(Parse("q/r").ContainsToken(estring("R")));

  // Bounded C-string printing: cut, terminated, never past the buffer.
  char small[6];
  // The buffer is pre-filled with 'z' so the test can see that nothing at or past index 5 is
  // written. ToCString returns 4, the characters kept before the terminator.
  std::memset(small, 'z', sizeof(small));
  EXPECT_EQ(Parse("abc/def").ToCString(small, 5), 4u);
  EXPECT_STREQ(small, "abc/");
  EXPECT_EQ(small[5], 'z');
}

TEST_F(FileSystemPathTest, FileNamesWithMountingPoints)
{
  struct TCase
  {
    const char* In;
    const char* Out;
    bool HasMountingPoint;
  };
  // The text before ':' is the mounting point, printed followed by ':/'. An empty mounting point,
  // as in :a/b, is dropped.
  const TCase cases[] = {
    {"GameData:Textures/a.tga", "GameData:/Textures/a.tga", true},
    {"Textures/a.tga", "Textures/a.tga", false},
    {":a/b", "a/b", false},
    {"GameData:", "GameData:/", true},
    {"gamedata:x", "GameData:/x", true},  // the mounting point's first spelling
  };
  for (const TCase& c : cases)
  {
    const TFileName name(c.In);
    EXPECT_EQ(Text(name), c.Out) << c.In;
    EXPECT_EQ(name.HasMountingPoint(), c.HasMountingPoint) << c.In;
    // The same text goes in once as a C string and once as an estring, and both must print alike.
    EXPECT_EQ(Text(TFileName(estring(c.In))), c.Out) << c.In;
  }
  try
  {
    // Only the first ':' marks a mounting point; the second one is a forbidden byte in the
    // component b:c.
    TFileName("A:b:c");
    ADD_FAILURE();
  }
  catch (const EInvalidFileName& e)
  {
    EXPECT_STREQ(e.FileNameAsString, "b:c");
  }

  // Trailing separators add no component, and a text of separators alone is empty.
  EXPECT_EQ(TDirectoryName("Data/Sub///"), TDirectoryName("Data/Sub"));
  EXPECT_TRUE(TDirectoryName("///").empty());

  // Equality ignores case in the mounting point, the directories, the name and the extension, but
  // two different mounting points never match. Data:z sorting before GameData:a shows the mounting
  // point is compared first.
  EXPECT_EQ(TFileName("GameData:a/B.tga"), TFileName("gamedata:A/b.TGA"));
  EXPECT_NE(TFileName("GameData:a/b.tga"), TFileName("Other:a/b.tga"));
  EXPECT_TRUE(TFileName("Data:z") < TFileName("GameData:a"));
  EXPECT_FALSE(TFileName("GameData:a") < TFileName("Data:z"));

  char buffer[64];
  const TFileName packed("GameData:a/b");
  // ToCStringWithSeparator changes only the separators inside the path and keeps the ':/' after
  // the mounting point, 13 characters in all. ToStringWithSeparator also replaces the '/' after
  // the colon.
  EXPECT_EQ(packed.ToCStringWithSeparator(buffer, sizeof(buffer), '\\'), 13u);
  EXPECT_STREQ(buffer, "GameData:/a\\b");
  EXPECT_STREQ(packed.ToStringWithSeparator('\\').c_str(), "GameData:\\a\\b");
  // A size of 5 keeps 4 characters plus the terminator.
  EXPECT_EQ(packed.ToCString(buffer, 5), 4u);
  EXPECT_STREQ(buffer, "Game");

  std::ostringstream out;
  out << packed;
  EXPECT_EQ(out.str(), "GameData:/a/b");
  EXPECT_TRUE(packed.ToWString() == L"GameData:/a/b");
  EXPECT_STREQ(Format("[%1]", packed).c_str(), "[GameData:/a/b]");
  EXPECT_TRUE(Format(L"[%1]", packed) == L"[GameData:/a/b]");

  // As a formatting argument of the dialogs and reports: the stream output at both
  // widths, and the same text cut to a caller's buffer, always terminated.
  const TStringStreamableImpl<const TFileName> argument(packed);
  std::ostringstream narrowOut;
  argument.dump(narrowOut);
  EXPECT_EQ(narrowOut.str(), "GameData:/a/b");
  std::wostringstream wideOut;
  argument.dump(wideOut);
  EXPECT_TRUE(wideOut.str() == L"GameData:/a/b");
  // Each dump into a buffer returns the number of characters written. A 6-byte buffer keeps 5
  // characters and the 8-wide buffer keeps 7.
  EXPECT_EQ(argument.dump(buffer, sizeof(buffer)), 13);
  EXPECT_STREQ(buffer, "GameData:/a/b");
  EXPECT_EQ(argument.dump(buffer, 6), 5);
  EXPECT_STREQ(buffer, "GameD");
  wchar_t wideBuffer[8];
  EXPECT_EQ(argument.dump(wideBuffer, 8), 7);
  EXPECT_STREQ(wideBuffer, L"GameDat");

  const TMountingPoint mod("Mod");
  // The mounting point becomes Mod and one leading directory, a, is removed, which leaves b.
  EXPECT_EQ(Text(packed.GetWithReplacedMountingPointAndRemovedFirstDirs(mod, 1)), "Mod:/b");
  EXPECT_EQ(Text(StripMountingPointIFN(packed)), "a/b");
}

TEST_F(FileSystemPathTest, FileNameParts)
{
  // A name directly under a mounting point has an empty directory, and that directory still
  // carries the mounting point.
  const TFileName f("d/f.tga");
  EXPECT_EQ(Text(f.JustDirectory()), "d");
  EXPECT_EQ(Text(f.JustFileName()), "f.tga");
  EXPECT_STREQ(f.JustNameWithoutExtension().c_str(), "f");
  EXPECT_STREQ(f.JustExtension().ToString().c_str(), "tga");
  EXPECT_TRUE(f.HasExtension());
  EXPECT_TRUE(f.IsExtensionEqual(TFileExtension(estring("TGA"))));
  EXPECT_TRUE(TFileName("M:f").JustDirectory().empty());
  EXPECT_TRUE(TFileName("M:f").JustDirectory().HasMountingPoint());

  // .cfg is read as all extension with an empty name. A name with no dot has an empty extension,
  // which equals a default TFileExtension.
  const TFileName cfg("d/.cfg");
  EXPECT_TRUE(cfg.JustNameWithoutExtension().empty());
  EXPECT_TRUE(cfg.HasExtension());
  const TFileName bare("d/f");
  EXPECT_TRUE(bare.JustExtension().empty());
  EXPECT_TRUE(bare.IsExtensionEqual(TFileExtension()));
  estring name;
  // extension starts as x, so the test can see it overwritten with an empty one.
  TFileExtension extension(estring("x"));
  bare.ExtractFileNameNoExtensionAndExtension(name, extension);
  EXPECT_STREQ(name.c_str(), "f");
  EXPECT_TRUE(extension.empty());

  const TFileExtension png(estring("png"));
  // Replacing with an empty extension also drops the dot. Replacing with the name's own extension
  // gives back the same node.
  EXPECT_EQ(Text(f.GetWithReplacedExtension(png)), "d/f.png");
  EXPECT_EQ(Text(f.GetWithReplacedExtension(TFileExtension())), "d/f");
  EXPECT_EQ(f.GetWithReplacedExtension(f.JustExtension())._PathNode(), f._PathNode());
  EXPECT_EQ(Text(TFileName("M:d/f.tga").GetWithReplacedName(estring("g"))), "M:/d/g.tga");

  // Adding an estring appends its text right after the last character, with no separator, so d/f
  // plus x/y gives d/fx/y. On an empty name the text is parsed whole, so M:z gains a mounting
  // point. Adding a TFileExtension adds the dot as well.
  EXPECT_EQ(Text(bare + estring(".bak")), "d/f.bak");
  EXPECT_EQ(Text(bare + estring("x/y")), "d/fx/y");
  EXPECT_EQ(Text(TFileName() + estring("M:z")), "M:/z");
  EXPECT_EQ(Text(bare + png), "d/f.png");
  EXPECT_EQ(Text(TFileName() + png), ".png");

  // CRC64 of a name ignores the mounting point and case, and matches the CRC64 of the lower-case,
  // backslash-separated bytes. An empty name gives 0. MD5 ignores the same things.
  EXPECT_EQ(CRC64(TFileName("M:A/B.TGA")), CRC64(TFileName("a/b.tga")));
  EXPECT_EQ(CRC64(TFileName("a/b.tga")), CRC64("a\\b.tga", 7));
  EXPECT_EQ(CRC64(TFileName()), 0u);
  EXPECT_EQ(MD5(TFileName("M:A/B.TGA")), MD5(TFileName("a/b.tga")));
}

TEST_F(FileSystemPathTest, NamePiecesCannotLeaveTheirFolder)
{
  // A name piece, whether passed to the three-part constructor or to GetWithReplacedName, must be
  // one plain component. Any separator, a '..', or '...' (which parses as '..') throws.
  const TDirectoryName replays("Replays");
  const TFileExtension rpl(estring("rpl3"));
  EXPECT_EQ(Text(TFileName(replays, estring("lastreplay1"), rpl)), "Replays/lastreplay1.rpl3");
  for (const char* piece : {"..", "../x", "a/../../x", "x\\y", "...", "a/.."})
  {
    EXPECT_THROW(TFileName(replays, estring(piece), rpl), EInvalidFileName) << piece;
    EXPECT_THROW(TFileName("Replays/a.rpl3").GetWithReplacedName(estring(piece)), EInvalidFileName) << piece;
  }
  // Only the last component of a text is taken; it may not be "..".
  EXPECT_EQ(Text(TFileName(replays, estring("M:sub/x.rpl3"))), "Replays/x.rpl3");
  EXPECT_THROW(TFileName(replays, estring("..")), EInvalidFileName);
  EXPECT_THROW(TFileName(replays, estring("M:../..")), EInvalidFileName);
  // x/.. reduces to nothing, so like an empty text it adds no component.
  EXPECT_EQ(Text(TFileName(replays, estring("x/.."))), "Replays");
  EXPECT_EQ(Text(TFileName(replays, estring(""))), "Replays");
}

TEST_F(FileSystemPathTest, DirectoryNames)
{
  // ContainsFile compares the directories ignoring case and needs the file strictly below the
  // directory. The directory's mounting point does not stop a file that has none. An empty
  // directory contains every file.
  const TDirectoryName ab("M:a/b");
  EXPECT_TRUE(ab.ContainsFile(TFileName("a/B/c")));
  EXPECT_FALSE(ab.ContainsFile(TFileName("a/b")));
  EXPECT_TRUE(TDirectoryName().ContainsFile(TFileName("x")));
  EXPECT_TRUE(TDirectoryName("a/b/c").StartsWith(TDirectoryName("A/B")));
  EXPECT_TRUE(ab.StartsWith(TDirectoryName()));
  EXPECT_FALSE(ab.StartsWith(TDirectoryName("a/b/c")));

  // The count excludes the mounting point. An index past the end gives an empty text, and Contains
  // is case-sensitive.
  EXPECT_EQ(ab.SubDirectoryCount(), 2u);
  EXPECT_STREQ(ab.SubDirectory(1).c_str(), "b");
  EXPECT_TRUE(ab.SubDirectory(2).empty());
  EXPECT_TRUE(ab.Contains(estring("a")));
  EXPECT_FALSE(ab.Contains(estring("A")));

  TDirectoryName popped("M:a/b/c");
  // Pop(n) removes the last n components and always keeps the mounting point.
  popped.Pop(2);
  EXPECT_EQ(Text(popped), "M:/a");
  popped.Pop(1);
  EXPECT_EQ(Text(popped), "M:/");

  // Joining keeps the left mounting point, drops the right one, and lets '..' climb: M:/a/b plus
  // ../c gives M:/a/c. Raw text sticks to the last component, but its own separators still split
  // it. Empty text adds nothing.
  EXPECT_EQ(Text(ab + TDirectoryName("Other:../c")), "M:/a/c");
  EXPECT_EQ(Text(ab + TFileName("f.x")), "M:/a/b/f.x");
  EXPECT_EQ(Text(TMountingPoint("N") + TDirectoryName("a")), "N:/a");
  EXPECT_EQ(Text(ab + estring("x")), "M:/a/bx");
  EXPECT_EQ(Text(ab + estring("/y/")), "M:/a/b/y");
  EXPECT_EQ(Text(ab + estring()), "M:/a/b");
  EXPECT_EQ(Text(ab.AsFileName()), "M:/a/b");
  TDirectoryName back;
  back.InitFromFileNameAsDirectory(TFileName("Q:z"));
  EXPECT_EQ(Text(back), "Q:/z");
}

TEST_F(FileSystemPathTest, PathsOutliveTheTablesHarmlessly)
{
  // Heap-allocated, so its destruction can come after both clean-up calls. The tables are then
  // started again, in the reverse order of their clean-up, before the test ends.
  auto* survivor = new TFileName("M:late/path");
  // The table frees the survivor's nodes at clean-up; destroying it later touches nothing.
  FileExtensions_Cleanup();
  PathIndex_Cleanup();
  delete survivor;
  PathIndex_Startup();
  FileExtensions_Startup();
}
