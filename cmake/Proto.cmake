# Protocol Buffers code generated at build time from api/**/*.proto into <build>/generated, which is
# on every target's include path: api/agentgw/agentgw.proto gives "agentgw/agentgw.pb.h".
find_package(Protobuf REQUIRED)

# tarvelo_proto_sources(OUT_VAR proto...) names the generated .pb.cc files of the protos (paths
# under api/) and adds the rules that make them in the calling folder.
function(tarvelo_proto_sources out_var)
  set(sources)
  foreach(proto ${ARGN})
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(name ${proto} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/generated/${dir}/${name})
    add_custom_command(
      OUTPUT ${out}.pb.cc ${out}.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
      COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR}/api --cpp_out=${CMAKE_BINARY_DIR}/generated
              ${CMAKE_SOURCE_DIR}/api/${proto}
      DEPENDS ${CMAKE_SOURCE_DIR}/api/${proto} protobuf::protoc
      COMMENT "Generating C++ from ${proto}"
      VERBATIM)
    list(APPEND sources ${out}.pb.cc)
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
