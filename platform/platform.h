// Everything the cache takes from the host platform, in one include.
#pragma once

#include "platform/fxFile.h"
#include "platform/kxAtomic.h"
#include "platform/kxEvent.h"
#include "platform/kxLock.h"
#include "platform/kxPlatformInfo.h"
#include "platform/kxThread.h"
#include "platform/logWriter.h"
#include "platform/osUtils.h"
#include "platform/perfCounter.h"
#include "platform/zoError.h"
