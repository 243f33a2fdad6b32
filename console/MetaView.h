#pragma once
// The tabular record view lives in the foundation, so the transfers can print records with it.
#include "foundation/MetaView.h"
