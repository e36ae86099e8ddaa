list(APPEND zelvo_skill_libs zelvo_document_core zelvo_platform)
zelvo_own_unit(${CMAKE_CURRENT_LIST_DIR}/operator_files.cpp ${CMAKE_CURRENT_LIST_DIR}/operator_steps.cpp)
