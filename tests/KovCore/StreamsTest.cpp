/*
 * Tests the stream layer: error and opening-mode texts, the memory stream's growth, shrink and
 * zero-fill rules, reads bounded by the size, and writes whose position plus count would wrap. It
 * then covers views and sub-providers over a stream's bytes, how they count, and how they go stale
 * when the block moves or the stream dies. Shared memory streams over caller buffers and
 * GuessEncoding on a stub stream close the file. Every memory-stream case builds its own stream,
 * so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/Streams.h"
#include "KovCore/Headers/WeakContainer.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Copies Size() bytes from the stream's pointer; an empty stream has a null pointer, so it
  // yields an empty vector instead of building one from null.
  std::vector<uint8_t> Bytes(TAbstractMemoryStream& parStream)
  {
    const uint8_t* p = parStream.Pointer();
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + parStream.Size());
  }

  // A stream of parCount bytes 0, 1, 2, ...
  void FillCounting(TMemoryStream& parStream, size_t parCount)
  {
    for (size_t i = 0; i < parCount; ++i)
    {
      const uint8_t b = uint8_t(i);
      parStream.Write(&b, 1);
    }
  }

  TEST(StreamErrorTest, TextsAndOpeningModes)
  {
    const struct
    {
      int code;
      const char* text;
    } cases[] = {
      {0, "Success"}, {1, "File not found"}, {2, "File too small"}, {3, "Not enough space"}, {7, "Has latency"},
      {8, "file corrupted"}, {260, "File not available"}, {261, "File not writable"}, {262, "Not supported"},
      {65535, "Not defined"}, {4, ""}, {256, ""}, {-1, ""},
    };
    // Codes outside the known set, such as 4, 256 and -1, give an empty text, while 65535 has its
    // own text.
    for (const auto& c : cases)
      EXPECT_STREQ(TStreamError::StreamErrorToCstr(TStreamError::Type(c.code)), c.text) << c.code;

    // Only the three plain modes have short descriptions; every other policy, tolerant ones
    // included, gives "?".
    EXPECT_STREQ(GetOpeningModeDesc(TAccessPolicy::READ_ONLY), "RO");
    EXPECT_STREQ(GetOpeningModeDesc(TAccessPolicy::WRITE_ONLY), "WO");
    EXPECT_STREQ(GetOpeningModeDesc(TAccessPolicy::READ_WRITE), "RW");
    EXPECT_STREQ(GetOpeningModeDesc(TAccessPolicy::WRITE_APPEND), "?");
    EXPECT_STREQ(GetOpeningModeDesc(TAccessPolicy::READ_ONLY_TOLERANT), "?");
    EXPECT_EQ(TAccessPolicy::WRITE_APPEND, 18);
    EXPECT_EQ(TAccessPolicy::WRITE_ONLY_TOLERANT, 6);
  }

  enum TSizeChange
  {
    WRITE_UPTO,
    SET_SIZE,
  };

  // Capacity after each step, from the stream's growth and shrink rules.
  TEST(MemoryStreamTest, GrowthAndShrinkTable)
  {
    // The rule the rows trace: when more room is needed, capacity becomes the larger of the need
    // and 1.5 times the old capacity (120 of 100 gives 150, 200 of 100 gives 200). SetSize below
    // half the capacity reallocates to exactly the new size (40 of 100), while half or more, or 0,
    // keeps the block.
    const struct
    {
      const char* what;
      size_t initial;
      TSizeChange op;
      size_t arg;
      size_t size;
      size_t capacity;
      bool moved;
    } cases[] = {
      {"first write of 4 into nothing", 0, WRITE_UPTO, 4, 4, 4, true},
      {"need 120 of 100: half again", 100, WRITE_UPTO, 120, 120, 150, true},
      {"need 200 of 100: exactly", 100, WRITE_UPTO, 200, 200, 200, true},
      {"write within capacity", 100, WRITE_UPTO, 100, 100, 100, false},
      {"SetSize 40 of 100 shrinks", 100, SET_SIZE, 40, 40, 40, true},
      {"SetSize 50 of 100 keeps", 100, SET_SIZE, 50, 50, 100, false},
      {"SetSize 60 of 100 keeps", 100, SET_SIZE, 60, 60, 100, false},
      {"SetSize 0 keeps the block", 100, SET_SIZE, 0, 0, 100, false},
      {"SetSize 120 of 100: half again", 100, SET_SIZE, 120, 120, 150, true},
      {"SetSize 300 of 100: exactly", 100, SET_SIZE, 300, 300, 300, true},
    };
    for (const auto& c : cases)
    {
      SCOPED_TRACE(c.what);
      TMemoryStream stream(c.initial);
      // The stream starts positioned at its size so the SetSize rows can check the position is
      // left alone; the write rows seek back to 0 so the write covers 0 to arg.
      stream.Seek(c.initial);
      const uint8_t* before = stream.Pointer();
      if (c.op == WRITE_UPTO)
      {
        stream.Seek(0);
        std::vector<uint8_t> data(c.arg, 0x5A);
        stream.Write(data.data(), data.size());
        EXPECT_EQ(stream.Position(), c.arg);
      }
      else
      {
        stream.SetSize(c.arg);
        EXPECT_EQ(stream.Position(), c.initial) << "SetSize leaves the position";
      }
      EXPECT_EQ(stream.Size(), c.size);
      EXPECT_EQ(stream.Capacity(), c.capacity);
      // No row expects zero capacity, so every row also checks whether the block moved.
      if (c.capacity != 0)
      {
        EXPECT_EQ(stream.Pointer() != before, c.moved);
      }
    }

    // A stream made with size 0 holds no block, and SetSize(0) does not make one.
    TMemoryStream empty(0);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Capacity(), 0u);
    EXPECT_EQ(empty.Pointer(), nullptr);
    empty.SetSize(0);
    EXPECT_EQ(empty.Pointer(), nullptr);
  }

  TEST(MemoryStreamTest, ClearedAndRefilledKeepsItsBlockAndContent)
  {
    TMemoryStream stream;
    FillCounting(stream, 1000);
    const uint8_t* block = stream.Pointer();
    const size_t capacity = stream.Capacity();
    // Seek(0) and SetSize(0) keep the block, so each refill of the same 1000 bytes reuses it
    // without growing or moving.
    for (int tick = 0; tick < 5; ++tick)
    {
      stream.Seek(0);
      stream.SetSize(0);
      FillCounting(stream, 1000);
      EXPECT_EQ(stream.Pointer(), block);
      EXPECT_EQ(stream.Capacity(), capacity);
    }
    std::vector<uint8_t> expected(1000);
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] = uint8_t(i);
    EXPECT_EQ(Bytes(stream), expected);
  }

  // Bytes the stream takes on without their being written read as zero, never as
  // what the block held before.
  TEST(MemoryStreamTest, UnwrittenBytesReadAsZero)
  {
    const uint8_t junk[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

    TMemoryStream fresh(16);
    EXPECT_EQ(Bytes(fresh), std::vector<uint8_t>(16, 0));

    // A seek beyond the end of an empty stream, then a 4-byte write.
    TMemoryStream gap;
    // On an empty stream, 10 + 4 = 14 exceeds 1.5 times 0, so capacity is exactly 14 and the first
    // 10 bytes are zeros.
    gap.Seek(10);
    gap.Write("abcd", 4);
    EXPECT_EQ(gap.Size(), 14u);
    EXPECT_EQ(gap.Capacity(), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gap.Pointer()), 14), std::string(10, '\0') + "abcd");

    // Shrunk (block kept), then grown again: the old bytes are gone.
    TMemoryStream reused;
    reused.Write(junk, 8);
    // SetSize(0) keeps the block holding 0xEE, so the SetSize(8) that follows must clear those
    // bytes rather than expose them.
    reused.SetSize(0);
    reused.SetSize(8);
    EXPECT_EQ(Bytes(reused), std::vector<uint8_t>(8, 0));

    // A gap within the capacity, over old bytes.
    TMemoryStream inside;
    inside.Write(junk, 8);
    inside.SetSize(2);
    inside.Seek(6);
    inside.Write("z", 1);
    // Bytes 0 and 1 survive the SetSize(2), and positions 2 to 5, skipped by the seek, read as
    // zero.
    EXPECT_EQ(Bytes(inside), (std::vector<uint8_t>{0xEE, 0xEE, 0, 0, 0, 0, 'z'}));

    // A 0-byte write beyond the end changes nothing.
    TMemoryStream none;
    none.Write("ab", 2);
    none.Seek(50);
    // A count of 0 does not extend the size to the position.
    none.Write("x", 0);
    EXPECT_EQ(none.Size(), 2u);
  }

  TEST(MemoryStreamTest, ReadsStayWithinTheSize)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);

    stream.Seek(7);
    char out[8];
    TStreamError::Type result = TStreamError::NOT_DEFINED;
    // From 7 of 10 bytes, 3 of the 8 asked come back with FILE_TOO_SMALL, and the position moves
    // to the end.
    EXPECT_EQ(stream.TolerantRead(out, 8, result), 3u);
    EXPECT_EQ(result, TStreamError::FILE_TOO_SMALL);
    EXPECT_EQ(std::string(out, 3), "789");
    EXPECT_EQ(stream.Position(), 10u);
    EXPECT_EQ(stream.TolerantRead(out, 8, result), 0u);
    EXPECT_EQ(result, TStreamError::FILE_TOO_SMALL);
    // At the end, a zero-byte read succeeds; past the end, even a zero-byte read reports
    // FILE_TOO_SMALL, and the position is not moved.
    EXPECT_EQ(stream.TolerantRead(out, 0, result), 0u);
    EXPECT_EQ(result, TStreamError::SUCCESS);
    stream.Seek(100);
    EXPECT_EQ(stream.TolerantRead(out, 1, result), 0u);
    EXPECT_EQ(stream.Position(), 100u);
    EXPECT_EQ(stream.TolerantRead(out, 0, result), 0u);
    EXPECT_EQ(result, TStreamError::FILE_TOO_SMALL) << "the position alone is past the end";

    // A plain read that asks for more than there is gets what there is and zeros.
    stream.Seek(6);
    std::memset(out, '#', sizeof out);
    // From 6, four bytes exist; the other four of the eight are zeroed over the '#' fill.
    stream.Read(out, 8);
    EXPECT_EQ(std::string(out, 8), std::string("6789") + std::string(4, '\0'));
    EXPECT_EQ(stream.Position(), 10u);
    // A length taken from a packet, far past the end and past the address space.
    stream.Seek(SIZE_MAX - 2);
    std::memset(out, '#', sizeof out);
    // SIZE_MAX - 2 + 8 wraps, yet the read gives only zeros.
    stream.Read(out, 8);
    EXPECT_EQ(std::string(out, 8), std::string(8, '\0'));
    std::memset(out, '#', sizeof out);
    // FillPod reads at the offset given as its second argument, not at the position: offset 8
    // yields "89" and then zeros, and an offset near SIZE_MAX yields only zeros.
    stream.FillPod(out, SIZE_MAX - 1, 4);
    EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));
    stream.FillPod(out, 8, 4);
    EXPECT_EQ(std::string(out, 4), std::string("89") + std::string(2, '\0'));
    EXPECT_EQ(stream.Position(), SIZE_MAX - 2) << "FillPod leaves the position";
  }

  TEST(MemoryStreamTest, SeekFromAndOverflowingWrites)
  {
    TMemoryStream stream(10);
    // From size 10, (3, 2) lands 3 back from the end at 7, and (-4, 1) moves 4 back from 12 to 8.
    stream.SeekFrom(3, 2);
    EXPECT_EQ(stream.Position(), 7u);
    stream.SeekFrom(5, 7);
    EXPECT_EQ(stream.Position(), 12u);
    stream.SeekFrom(TStreamPos(-4), 1);
    EXPECT_EQ(stream.Position(), 8u);
    stream.SeekFrom(2, 0);
    EXPECT_EQ(stream.Position(), 2u);

    // A position + count that wraps is refused before anything changes.
    stream.Seek(SIZE_MAX - 1);
    // SIZE_MAX - 1 + 4 wraps; the write throws bad_alloc and leaves size and capacity at 10.
    EXPECT_THROW(stream.Write("abcd", 4), std::bad_alloc);
    EXPECT_EQ(stream.Size(), 10u);
    EXPECT_EQ(stream.Capacity(), 10u);
    EXPECT_THROW(stream.Resize_IFN(SIZE_MAX, 2), std::bad_alloc);
    EXPECT_EQ(stream.Size(), 10u);
  }

  TEST(MemoryStreamTest, WriteOfItsOwnBytesWhileGrowing)
  {
    TMemoryStream stream;
    stream.Write("abcdef", 6);
    // Twelve bytes exceed 1.5 times 6, so a new block is made while the source still points into
    // the old one; the result shows the six bytes copied intact.
    stream.Write(stream.Pointer(), 6); // needs a new block; the source is the old one
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Pointer()), stream.Size()), "abcdefabcdef");
  }

  TEST(MemoryStreamTest, PooledStreamsAndInfo)
  {
    PMemoryStream stream(new TMemoryStream(3));
    // The abstract handle shares the same object, so its SizeInBytes is the 3 given at
    // construction and the default policy is READ_WRITE.
    PAbstractMemoryStream asAbstract(stream);
    EXPECT_EQ(asAbstract->SizeInBytes(), 3u);
    EXPECT_EQ(asAbstract->AccessPolicy(), TAccessPolicy::READ_WRITE);
    EXPECT_EQ(std::string(stream->InfoForDebug().c_str()), "no info");
    // VirtualResize sets the stream's Size directly, here to 9.
    stream->VirtualResize(9);
    EXPECT_EQ(stream->Size(), 9u);
  }

  // ---- views ----

  TEST(MemoryViewTest, ViewOfARangeAndViewCounting)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    EXPECT_FALSE(stream.HasViews());
    {
      // MakeView takes start, count and a read-only flag; the view's pointer aliases the stream's
      // bytes at offset 2.
      PMemoryView view = stream.MakeView(2, 3, true);
      EXPECT_EQ(view->Size(), 3u);
      EXPECT_EQ(view->Pointer(), stream.Pointer() + 2);
      EXPECT_EQ(view->MemoryViewProvider(), static_cast<TMemoryViewProvider*>(&stream));
      EXPECT_TRUE(stream.HasViews());
      PMemoryView whole = stream.MakeView(true);
      EXPECT_EQ(whole->Size(), 10u);
      EXPECT_EQ(stream.ViewCount(), 2u);
      {
        // Copying a handle makes no new view: ViewCount counts view objects, not handles.
        PMemoryView again = view; // one view, two handles
        EXPECT_EQ(stream.ViewCount(), 2u);
      }
      // Dropping the only handle to the whole-stream view removes it from the count at once.
      whole = nullptr;
      EXPECT_EQ(stream.ViewCount(), 1u);

      char out[4] = {};
      view->Read(out, 3);
      EXPECT_EQ(std::string(out, 3), "234");
    }
    EXPECT_FALSE(stream.HasViews());
    EXPECT_EQ(stream.ViewCount(), 0u);
  }

  TEST(MemoryViewTest, RangesAreCutToTheMemory)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    const struct
    {
      TStreamPos start, count, size;
    } cases[] = {{8, 5, 2}, {10, 1, 0}, {50, 5, 0}, {SIZE_MAX, 2, 0}, {3, SIZE_MAX, 7}, {0, 10, 10}};
    for (const auto& c : cases)
    {
      PMemoryView view = stream.MakeView(c.start, c.count, false);
      EXPECT_EQ(view->Size(), c.size) << c.start << "+" << c.count;
    }
  }

  TEST(MemoryViewTest, ViewWritesStayInsideAndReadOnlyRefuses)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    PMemoryView readOnly = stream.MakeView(0, 4, true);
    // A read-only view drops the write: its position stays 0 and the stream's byte is unchanged.
    readOnly->Write("XY", 2);
    EXPECT_EQ(readOnly->Position(), 0u);
    EXPECT_EQ(stream.Pointer()[0], '0');

    PMemoryView writable = stream.MakeView(4, 3, false);
    // Writes into a view are all or nothing, so a write one byte too long leaves the position at
    // 0.
    writable->Write("abcd", 4); // one byte too many: nothing is written
    EXPECT_EQ(writable->Position(), 0u);
    writable->Write("ab", 2);
    // "ab" fills view bytes 0 and 1; "cd" would run past the 3-byte view and is dropped, which the
    // final string confirms.
    writable->Write("cd", 2);
    // Neither SetSize nor Resize_IFN can change a view's size.
    writable->SetSize(100);
    EXPECT_EQ(writable->Size(), 3u);
    writable->Resize_IFN(0, 50);
    EXPECT_EQ(writable->Size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Pointer()), 10), "0123ab6789");

    // A view of a read-only view cannot be written either.
    PMemoryView inner = readOnly->MakeView(0, 2, false);
    EXPECT_TRUE(inner->IsReadOnly());
    inner->Write("Q", 1);
    EXPECT_EQ(stream.Pointer()[0], '0');

    // Reads past the view's end, from a packet length.
    char out[6];
    std::memset(out, '#', sizeof out);
    writable->Seek(1);
    // The writable view covers stream bytes 4 to 6, now "ab6"; from offset 1 it yields "b6", then
    // four zeros.
    writable->Read(out, 6);
    EXPECT_EQ(std::string(out, 6), std::string("b6") + std::string(4, '\0'));
  }

  // A view made before the stream moves its block must not reach the old block.
  TEST(MemoryViewTest, ViewsGoStaleWhenTheBlockMoves)
  {
    // Each change moves the stream's block: 10 + 14 bytes exceed 1.5 times 10, SetSize(2) is under
    // half of 10, and 16 bytes appended at size 10 need 26.
    const struct
    {
      const char* what;
      void (*change)(TMemoryStream&);
    } cases[] = {
      {"write past the capacity", [](TMemoryStream& s) { s.Seek(s.Size()); s.Write("more than fits", 14); }},
      {"SetSize past the capacity", [](TMemoryStream& s) { s.SetSize(1000); }},
      {"SetSize under half the capacity", [](TMemoryStream& s) { s.SetSize(2); }},
      {"append at the write position", [](TMemoryStream& s) { s.FWritePosition = s.Size(); s.WritePODAtLastPosition("0123456789abcdef", 16); }},
    };
    for (const auto& c : cases)
    {
      SCOPED_TRACE(c.what);
      TMemoryStream stream;
      stream.Write("0123456789", 10);
      PMemoryView view = stream.MakeView(0, 10, true);
      // The view of a view counts on the view it was made from, so the stream counts 2, the view
      // and the sub-provider.
      PMemoryView viewOfView = view->MakeView(2, 4, true);
      PMemoryViewProvider sub = stream.MakeSubProvider(1, 3);
      EXPECT_EQ(stream.ViewCount(), 2u);
      EXPECT_EQ(view->ViewCount(), 1u);

      c.change(stream);

      // A stale view, of any kind here, reports size 0 and a null pointer, reads zeros, takes no
      // writes and only makes empty views.
      for (TMemoryView* v : {view.get(), viewOfView.get(), static_cast<TMemoryView*>(sub.get())})
      {
        EXPECT_TRUE(v->IsStale());
        EXPECT_EQ(v->Size(), 0u);
        EXPECT_EQ(v->Pointer(), nullptr);
        char out[4] = {'#', '#', '#', '#'};
        v->Read(out, 4);
        EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));
        TStreamError::Type result;
        EXPECT_EQ(v->TolerantRead(out, 4, result), 0u);
        v->Write("x", 1);
        EXPECT_EQ(v->MakeView(false)->Size(), 0u);
      }
      // Going stale detaches the views, so neither the stream nor the first view has any left.
      EXPECT_FALSE(stream.HasViews());
      EXPECT_FALSE(view->HasViews());
      // The sub-provider is still listed until it dies.
      EXPECT_TRUE(stream.SubProviders().Contains(sub.get()));
      sub = nullptr;
      EXPECT_TRUE(stream.SubProviders().empty());
    }
  }

  TEST(MemoryViewTest, SizeChangesWithoutAMoveKeepViews)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    PMemoryView view = stream.MakeView(0, 10, true);
    // The SetSize(0) that follows also keeps the block, as in the growth table, so the view still
    // reports its 10 bytes rather than being cut to the new size.
    stream.SetSize(6); // 12 >= 10: the block stays
    stream.SetSize(0);
    EXPECT_FALSE(view->IsStale());
    EXPECT_EQ(view->Size(), 10u);
    EXPECT_EQ(view->Pointer(), stream.Pointer());
    EXPECT_TRUE(stream.HasViews());
  }

  // The views, sub-providers and views of views of a stream that dies first.
  TEST(MemoryViewTest, ViewsOutlivingTheirStream)
  {
    // The handles are declared outside the block so they outlive the stream made inside it.
    PMemoryView view, viewOfView;
    PMemoryViewProvider sub;
    PMemoryView viewOfSub;
    {
      PMemoryStream stream(new TMemoryStream);
      stream->Write("0123456789", 10);
      view = stream->MakeView(2, 5, true);
      viewOfView = view->MakeView(1, 2, true);
      sub = stream->MakeSubProvider(4, 6);
      viewOfSub = sub->MakeView(true);
      // ParentProvider gives the stream while it lives and nullptr once it has died.
      EXPECT_EQ(sub->ParentProvider(), static_cast<TMemoryViewProvider*>(stream.get()));
      EXPECT_TRUE(stream->HasViewSelfOrSubProviders());
    }
    for (TMemoryView* v : {view.get(), viewOfView.get(), static_cast<TMemoryView*>(sub.get()), viewOfSub.get()})
    {
      EXPECT_TRUE(v->IsStale());
      EXPECT_EQ(v->Size(), 0u);
      char out[2] = {'#', '#'};
      v->Read(out, 2);
      EXPECT_EQ(out[0], 0);
    }
    EXPECT_EQ(sub->ParentProvider(), nullptr);
    // Releasing them now touches nothing of the dead stream.
    sub = nullptr;
    view = nullptr;
    viewOfView = nullptr;
    viewOfSub = nullptr;

    // A stream embedded in another object, dying before its views.
    PMemoryView orphan;
    {
      // The stream here is a plain member with no pool handle, and its destruction still makes its
      // view stale.
      struct TOwner
      {
        TMemoryStream FStream;
      } owner;
      owner.FStream.Write("abc", 3);
      orphan = owner.FStream.MakeView(false);
    }
    EXPECT_TRUE(orphan->IsStale());
    orphan->Write("zz", 2);
    EXPECT_EQ(orphan->Size(), 0u);
  }

  // A view dies before its own views: they go stale too, as they hang off it.
  TEST(MemoryViewTest, ViewOfAViewOutlivingIt)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    PMemoryView view = stream.MakeView(0, 10, false);
    PMemoryView inner = view->MakeView(3, 2, false);
    EXPECT_EQ(view->ViewCount(), 1u);
    // Releasing the outer view then leaves the stream with no views, though the inner one still
    // exists.
    EXPECT_EQ(stream.ViewCount(), 1u) << "a view's views count on the view";
    view = nullptr;
    EXPECT_FALSE(stream.HasViews());
    EXPECT_TRUE(inner->IsStale());
    EXPECT_EQ(inner->Size(), 0u);
  }

  TEST(MemoryViewTest, SubProviders)
  {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    // The sub-provider covers stream bytes 4 to 9, is writable, and counts as one of the stream's
    // views.
    PMemoryViewProvider sub = stream.MakeSubProvider(4, 6);
    auto* subView = static_cast<TMemoryView*>(sub.get());
    EXPECT_EQ(sub->SizeInBytes(), 6u);
    EXPECT_EQ(subView->Pointer(), stream.Pointer() + 4);
    EXPECT_FALSE(subView->IsReadOnly());
    EXPECT_TRUE(stream.SubProviders().Contains(sub.get()));
    EXPECT_TRUE(stream.HasViews()) << "a sub-provider of a memory stream is a view of it";
    EXPECT_EQ(stream.ViewCount(), 1u);

    {
      // Views of the sub-provider count on it, not on the stream; HasViewSelfOrSubProviders still
      // sees them.
      PMemoryView viewOfSub = sub->MakeView(1, 2, true);
      EXPECT_TRUE(sub->HasViews());
      EXPECT_TRUE(stream.HasViewSelfOrSubProviders());
      EXPECT_EQ(stream.ViewCount(), 1u);
    }
    EXPECT_FALSE(sub->HasViews());

    // Appending through the sub-provider writes into the stream's bytes, and stops at its end.
    sub->WritePODAtLastPosition("ab", 2);
    EXPECT_EQ(sub->FWritePosition, 2u);
    // 2 + 5 = 7 exceeds the 6 bytes, so nothing is written and FWritePosition stays at 2.
    sub->WritePODAtLastPosition("cdefgh", 5); // would pass the sub-provider's 6 bytes
    EXPECT_EQ(sub->FWritePosition, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Pointer()), 10), "0123ab6789");

    sub = nullptr;
    EXPECT_TRUE(stream.SubProviders().empty());
    EXPECT_FALSE(stream.HasViewSelfOrSubProviders());
  }

  TEST(MemoryViewTest, AppendAtTheWritePositionAndTrunk)
  {
    TMemoryStream stream;
    // Appending goes through FWritePosition and grows the stream, while the read position stays at
    // 0.
    stream.WritePODAtLastPosition("abcde", 5);
    EXPECT_EQ(stream.Size(), 5u);
    EXPECT_EQ(stream.FWritePosition, 5u);
    EXPECT_EQ(stream.Position(), 0u);
    stream.WritePODAtLastPosition("fgh", 3);
    EXPECT_EQ(stream.Size(), 8u);
    EXPECT_EQ(stream.FWritePosition, 8u);
    EXPECT_FALSE(stream.HasViews()) << "the view used to write is gone";

    const uint32_t words[2] = {1, 2};
    // The count is in elements: two uint32_t values add 8 bytes, taking the size from 8 to 16.
    stream.WritePODAtLastPosition(words, 2);
    EXPECT_EQ(stream.Size(), 16u);
    stream.TrunkAtLastPosition();
    EXPECT_EQ(stream.Size(), 16u);

    stream.SetSize(100);
    // TrunkAtLastPosition cuts the size back to FWritePosition, here from 100 to 16, and keeps the
    // bytes before it.
    stream.TrunkAtLastPosition();
    EXPECT_EQ(stream.Size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Pointer()), 8), "abcdefgh");
  }

  TEST(SharedMemoryStreamTest, WindowOnCallerMemory)
  {
    // A default shared stream points at nothing, has size 0 and is read-only.
    TSharedMemoryStream none;
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.Pointer(), nullptr);
    EXPECT_TRUE(none.IsReadOnly());

    uint8_t buffer[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
    // The window covers 6 of the 8 buffer bytes and is written in place; the 1-byte write at 6 is
    // dropped, so bytes 6 and 7 keep their values.
    TSharedMemoryStream shared(buffer, 6, false);
    shared.Seek(4);
    shared.Write("ab", 2);
    shared.Write("c", 1); // the window ends at 6
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "0123ab67");
    shared.SetSize(100);
    EXPECT_EQ(shared.Size(), 6u);
    // With the size fixed at 6, one back from the end is 5, so a 4-byte read gets only 1.
    shared.SeekFrom(1, 2);
    EXPECT_EQ(shared.Position(), 5u);
    char out[4];
    TStreamError::Type result;
    EXPECT_EQ(shared.TolerantRead(out, 4, result), 1u);
    EXPECT_EQ(result, TStreamError::FILE_TOO_SMALL);

    // Memory given as constant is never written.
    const uint8_t constant[4] = {'k', 'k', 'k', 'k'};
    // Memory passed as const makes the stream and its views read-only even with false passed.
    TSharedMemoryStream fromConst(constant, 4, false);
    EXPECT_TRUE(fromConst.IsReadOnly());
    EXPECT_TRUE(fromConst.MakeView(false)->IsReadOnly());

    // Pointing the stream elsewhere makes its views stale.
    PMemoryView view = shared.MakeView(0, 4, false);
    // Repointing to 2 bytes leaves the position at 6, now past the new end.
    shared.SetPointerAndSizeAndAccessPolicy(buffer + 2, 2, true);
    EXPECT_TRUE(view->IsStale());
    EXPECT_EQ(shared.Position(), 6u);

    // The lightweight stream keeps its position as well: 5, beyond the new size of 3.
    TLWSharedMemoryStream light(buffer, 8, false);
    light.Seek(5);
    light.SetPointerAndSizeAndAccessPolicy(buffer + 1, 3, true);
    EXPECT_EQ(light.Position(), 5u);
    EXPECT_EQ(light.Size(), 3u);
  }
}

namespace
{
  // A read-only stream over fixed bytes; any other position-changing call is a fault.
  class TBytesStream : public TStream
  {
  public:
    // Read fails the test if asked past the held bytes, and TolerantRead, Write and SetSize fail
    // it on any call, so GuessEncoding passes only by seeking and reading within the size.
    explicit TBytesStream(std::vector<uint8_t> parBytes) : FBytes(std::move(parBytes)) {}
    TStreamPos Size() const override { return FBytes.size(); }
    TStreamPos Position() const override { return FPos; }
    void Seek(TStreamPos parPosition) override { FPos = parPosition; }
    void Read(void* parDestination, TStreamPos parCount) override
    {
      ASSERT_LE(FPos + parCount, FBytes.size());
      if (parCount != 0)
        std::memcpy(parDestination, FBytes.data() + FPos, parCount);
      FPos += parCount;
    }
    TStreamPos TolerantRead(void*, TStreamPos, TStreamError::Type& outResult) override
    {
      ADD_FAILURE();
      outResult = TStreamError::NOT_SUPPORTED;
      return 0;
    }
    void Write(const void*, TStreamPos) override { ADD_FAILURE(); }
    void SetSize(TStreamPos) override { ADD_FAILURE(); }

  private:
    std::vector<uint8_t> FBytes;
    TStreamPos FPos = 0;
  };
}

TEST(StreamsTest, GuessEncodingFromTheMark)
{
  struct Case
  {
    std::vector<uint8_t> bytes;
    Encoding::Type encoding;
    TStreamPos position;
  };
  const Case cases[] = {
      {{0xEF, 0xBB, 0xBF, 0x41}, Encoding::utf_8, 3},
      {{0xEF, 0xBB, 0xBF}, Encoding::utf_8, 3},
      {{0xFF, 0xFE, 0x41, 0x00}, Encoding::utf_le_16, 2},
      {{0xFE, 0xFF}, Encoding::utf_be_16, 2},
      {{0x00, 0x00, 0xFE, 0xFF, 0x00}, Encoding::utf_be_32, 4},
      {{0xFF, 0xFE, 0x00, 0x00}, Encoding::utf_le_16, 2}, // the two-byte mark wins
      {{0x00, 0x00, 0xFE}, Encoding::utf_8, 0},
      {{0xEF, 0xBB}, Encoding::utf_8, 0},
      {{0x41, 0x42, 0x43, 0x44}, Encoding::utf_8, 0},
      {{0xFF}, Encoding::utf_8, 0},
      {{}, Encoding::utf_8, 0},
  };
  for (const Case& c : cases)
  {
    TBytesStream stream(c.bytes);
    // The stream starts at 1; the expected positions show GuessEncoding reads from 0 and leaves
    // the stream just past a mark found (3, 2 or 4 bytes), or at 0 when there is none.
    stream.Seek(1);
    EXPECT_EQ(GuessEncoding(&stream), c.encoding) << testing::PrintToString(c.bytes);
    EXPECT_EQ(stream.Position(), c.position) << testing::PrintToString(c.bytes);
  }
  // Without a stream the result is utf_8.
  EXPECT_EQ(GuessEncoding(nullptr), Encoding::utf_8);
}
