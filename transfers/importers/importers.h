// Metadata importers that read tags out of shared files, with the MP3 reader.
#pragma once
