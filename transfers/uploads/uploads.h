// Serving other clients: the upload queue, the pool (UploadPool), its slots (UploadSlot), Upload.
#pragma once
