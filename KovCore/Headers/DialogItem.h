// One entry of a report tree shown by a dialog: a message, the source position it
// points at (file, line, column) and the entries under it.
#pragma once
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  class TDialogItem
  {
  public:
    TDialogItem() = default;
    TDialogItem(const ewstring& parMessage, const TFileName& parFileName, int parLine, int parColumn)
      : FMessage(parMessage), FFileName(parFileName), FLine(parLine), FColumn(parColumn)
    {
    }
    // Shares the message and the file name, copies the position and the children.
    TDialogItem(const TDialogItem& parOther) = default;
    TDialogItem& operator=(const TDialogItem& parOther) = default;
    // Children go last first.
    ~TDialogItem()
    {
      while (FChildren.size() != 0)
        FChildren.pop_back();
    }

    const ewstring& Message() const noexcept { return FMessage; }
    // May be empty.
    const TFileName& FileName() const noexcept { return FFileName; }
    int Line() const noexcept { return FLine; }
    int Column() const noexcept { return FColumn; }
    const evector<TDialogItem>& Children() const noexcept { return FChildren; }
    // Appends a child built from the four values.
    void AddChild(const ewstring& parMessage, const TFileName& parFileName, int parLine, int parColumn)
    {
      FChildren.push_back(TDialogItem(parMessage, parFileName, parLine, parColumn));
    }

    ewstring FMessage;
    TFileName FFileName;
    int FLine = 0;
    int FColumn = 0;
    evector<TDialogItem> FChildren;
  };
}
