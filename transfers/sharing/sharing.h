// What is shared: shared directories (ShareList), hashing (HashThread) and the known files.
#pragma once
