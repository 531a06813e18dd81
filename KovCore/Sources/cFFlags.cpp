#include "KovCore/Headers/cFFlags.h"

#include "KovCore/Headers/SingleInstanceStorage.h"

namespace Kovan
{
  namespace
  {
    constinit TSingleInstanceStorage<TCFFlags> sStorage_;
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

  void* TCFFlags::operator new(size_t parSize) { return sStorage_.Allocate(parSize); }

  void TCFFlags::operator delete(void* parPointer) noexcept { sStorage_.Deallocate(parPointer); }

  bool CCFlags_IsInGenerationMode() { return false; }

  bool CCFlags_NoDataGenerationChecked() { return true; }
}
