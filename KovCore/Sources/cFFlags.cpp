#include "KovCore/Headers/cFFlags.h"

#include <atomic>
#include <new>

namespace Kovan
{
  namespace
  {
    alignas(TCFFlags) unsigned char TCFFlags_Storage[sizeof(TCFFlags)];
    // A second instance would be built over the live one.
    constinit std::atomic<bool> sStorageInUse_{false};
  }

  // The fields the original left to the zeroed static storage are zeroed here, so a
  // re-created instance does not inherit them from the previous one.
  TCFFlags::TCFFlags()
    : FDerniereDatabase(0), FDemoMotionBlurPhase(0), FNice(0), FDemoRec(false), FDemoPlay(false), FShowDebugDatabaseNames(false),
      FDisableAllResourceChecks(true), FDoNotLoadResources(false), FApplicationMinimized(false), ConstantFrameRate(false),
      FEditorIsRunning(false), FLogOpenFileInTheMainFrame(false), FAlwaysLoadPatterns(false), FFakeFixedFrameRateMode(false),
      FIsGeneratingMod(false), FFakeFixedFrameDuration(1.0f / 30.0f), FOneMeterInGameUnits(0.0f), FOoOneMeterInGameUnits(0.0f),
      FGenerateForPlatforms(static_cast<TGenerateForPlatforms>(0))
  {
  }

  TCFFlags::~TCFFlags() { FGenerationPlatforms.clear(); }

  void* TCFFlags::operator new(size_t parSize)
  {
    if (parSize > sizeof(TCFFlags_Storage) || sStorageInUse_.exchange(true))
      throw std::bad_alloc();
    return TCFFlags_Storage;
  }

  void TCFFlags::operator delete(void* parPointer) noexcept
  {
    if (parPointer == TCFFlags_Storage)
      sStorageInUse_.store(false);
  }

  bool CCFlags_IsInGenerationMode() { return false; }

  bool CCFlags_NoDataGenerationChecked() { return true; }
}
