// Downloads: the pool (DLPool), Download and its DLS_ states, FileSource and its FSS_ states.
#pragma once
