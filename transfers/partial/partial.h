// Unfinished files: gap lists, range counters, part selection (DLProgress), PartialFile, records.
#pragma once
