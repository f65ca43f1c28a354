# The Python overhead benchmark (bench/python): its C side, a program over
# libvantrel.so that bench/python/overhead.py runs beside the Python module.
add_executable(vantrel_python_overhead_c ${CMAKE_CURRENT_LIST_DIR}/overhead_c.cpp)
target_link_libraries(vantrel_python_overhead_c PRIVATE vantrel)
