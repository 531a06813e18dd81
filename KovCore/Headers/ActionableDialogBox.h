// A report of many errors in data files shown together in one dialog captioned
// "Erreurs KDF": each item names its file, line and column and may carry nested
// details, written one level deeper. At most 150 top-level items are written; the
// rest are counted.
#pragma once
#include <cstddef>
#include <string>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/DialogItem.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/StringStream.h"

namespace Kovan
{
  class TActionDialog
  {
  public:
    using stream_type = basic_ostringstream<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
    static constexpr size_t MAX_WRITTEN_ITEMS = 150;

    // The general message is kept but is not part of the report text.
    explicit TActionDialog(const ewstring& parMessage) : FMessage(parMessage) {}
    // Items go last first.
    ~TActionDialog();

    // Appends a copy of the item and its children.
    void AddItem(const TDialogItem& parItem) { FItemList.push_back(parItem); }
    const ewstring& Message() const noexcept { return FMessage; }
    const evector<TDialogItem>& Items() const noexcept { return FItemList; }

    // The text Show hands to the platform dialog: the first 150 items, then a line
    // counting the others.
    ewstring ReportText() const;
    // Hands the report to the platform dialog; 0 on this platform, where nothing is shown.
    int Show() const;

    // Writes one item, "prefix@file:name@(line:column) message" or "prefix message"
    // without a file name, then its children four blanks deeper. A child that
    // repeats its parent's file, position and message writes no line of its own; one
    // that repeats only the message writes its position and an empty message.
    static void FillStack(const TDialogItem& parItem, stream_type& parStream, const ewstring& parPrefix, const TDialogItem* parParent);

  private:
    ewstring FMessage;
    evector<TDialogItem> FItemList;
  };
}
