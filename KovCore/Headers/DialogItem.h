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

    ewstring FMessage;
    TFileName FFileName;
    int FLine = 0;
    int FColumn = 0;
    evector<TDialogItem> FChildren;
  };
}
