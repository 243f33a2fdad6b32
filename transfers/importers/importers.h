// Metadata importers that read tags out of shared files, with the MP3 reader.
#pragma once
#include "transfers/importers/AVIImporter.h"
#include "transfers/importers/ImportMaster.h"
#include "transfers/importers/Importer.h"
#include "transfers/importers/MP3Info.h"
