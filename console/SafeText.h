#pragma once
// The control-byte rule lives in the foundation, so every layer that prints outside text uses it.
#include "foundation/SafeText.h"
