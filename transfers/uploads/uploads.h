// Serving other clients: the upload queue, the pool (UploadPool), its slots (UploadSlot), Upload.
#pragma once
#include "transfers/uploads/SlotTester.h"
#include "transfers/uploads/Upload.h"
#include "transfers/uploads/UploadPool.h"
#include "transfers/uploads/UploadQueue.h"
