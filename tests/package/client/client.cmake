# Copied as CMakeLists.txt of a scratch project by build_client.cmake.
cmake_minimum_required(VERSION 3.25)
project(qomod_client LANGUAGES C)
find_package(QoMod 1.0 REQUIRED)
add_executable(qomod_client client.c)
target_link_libraries(qomod_client PRIVATE QoMod::QoMod)
