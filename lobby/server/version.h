// The release this tree builds; the packages and the CMake package take
// their version from this line too (cmake/NatbridgeInstall.cmake).
#ifndef NB_LOBBY_SERVER_VERSION_H
#define NB_LOBBY_SERVER_VERSION_H

#define NB_VERSION_TEXT "1.0.0"

#endif
