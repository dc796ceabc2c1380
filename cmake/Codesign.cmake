# Code-signing support for the build.
#
# The development PKI: unless a release build names its own trust anchor
# (ZELKAKIV_TRUST_ANCHOR), the anchor compiled into the programs is the root of
# a PKI generated into the build tree at configure time. The PKI is generated
# in every build, because test fixtures are signed with its identities; its
# private keys never leave the build tree.
set(ZELKAKIV_DEV_PKI_DIR ${CMAKE_BINARY_DIR}/pki)
find_program(ZELKAKIV_OPENSSL_EXECUTABLE openssl REQUIRED)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PATH=$ENV{PATH}
          ${CMAKE_CURRENT_LIST_DIR}/make-dev-pki.sh ${ZELKAKIV_DEV_PKI_DIR} ${ZELKAKIV_TEAM_ID}
  RESULT_VARIABLE zk_pki_result)
if(NOT zk_pki_result EQUAL 0)
  message(FATAL_ERROR "could not generate the development PKI in ${ZELKAKIV_DEV_PKI_DIR}")
endif()

if(ZELKAKIV_TRUST_ANCHOR)
  set(ZELKAKIV_ANCHOR_FILE ${ZELKAKIV_TRUST_ANCHOR})
else()
  set(ZELKAKIV_ANCHOR_FILE ${ZELKAKIV_DEV_PKI_DIR}/root.pem)
endif()
if(NOT EXISTS ${ZELKAKIV_ANCHOR_FILE})
  message(FATAL_ERROR "trust anchor ${ZELKAKIV_ANCHOR_FILE} does not exist")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${ZELKAKIV_ANCHOR_FILE} ${CMAKE_CURRENT_LIST_DIR}/make-dev-pki.sh)

enable_language(ASM)

# zelkakiv_embed_plist(TARGET SECTION PLIST)
# Carries the property list file PLIST inside TARGET's ELF section SECTION
# (allocated, read-only), the way the platform carries __info_plist: the
# section is part of the signed bytes, so whatever it says is covered by the
# executable's signature.
function(zelkakiv_embed_plist target section plist)
  get_filename_component(plist_abs ${plist} ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${target}${section}" stem)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${stem}.S)
  file(CONFIGURE OUTPUT ${asm} CONTENT
"  .section ${section},\"a\",@progbits
  .incbin \"${plist_abs}\"
  .section .note.GNU-stack,\"\",@progbits
" @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${plist_abs})
  target_sources(${target} PRIVATE ${asm})
endfunction()

# zelkakiv_embed_info_plist(TARGET PLIST): the information property list
# (signing identifier = its CFBundleIdentifier).
function(zelkakiv_embed_info_plist target plist)
  zelkakiv_embed_plist(${target} .info_plist ${plist})
endfunction()

# zelkakiv_split_debug_info(TARGET)
# After every link, moves TARGET's symbols and debug information into
# TARGET.debug beside it and leaves the program stripped, with a
# .gnu_debuglink that debuggers follow to that file. A signed program must be
# stripped before it is signed, since its signature covers every byte: a
# packager's strip afterwards would break it. Sanitizer builds keep their
# symbols in place for their reports; they are never installed.
function(zelkakiv_split_debug_info target)
  if(ZELKAKIV_SANITIZE OR ZELKAKIV_TSAN OR ZELKAKIV_FUZZ)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    COMMENT "Splitting the debug information of ${target}"
    VERBATIM)
endfunction()

# zelkakiv_sign_target(TARGET [IDENTITY name] [KEY file CERT file])
# Signs TARGET after every link with zelkakiv-codesign. IDENTITY names an
# identity of the development PKI (maker-app, other-team, no-extension,
# self-signed, untrusted, ...; default maker-app); KEY and CERT name a private
# key and a certificate chain (PEM, leaf first) instead.
function(zelkakiv_sign_target target)
  cmake_parse_arguments(S "" "IDENTITY;KEY;CERT" "" ${ARGN})
  if(S_KEY OR S_CERT)
    if(NOT (S_KEY AND S_CERT))
      message(FATAL_ERROR "zelkakiv_sign_target(${target}): KEY and CERT go together")
    endif()
  else()
    if(NOT S_IDENTITY)
      set(S_IDENTITY maker-app)
    endif()
    set(S_KEY ${ZELKAKIV_DEV_PKI_DIR}/${S_IDENTITY}.key)
    set(S_CERT ${ZELKAKIV_DEV_PKI_DIR}/${S_IDENTITY}.pem)
  endif()
  add_dependencies(${target} zelkakiv-codesign)
  zelkakiv_split_debug_info(${target})
  # The signature is made after linking, so a new key or certificate (a
  # regenerated development PKI, another team) must relink the target;
  # otherwise it keeps a signature that this build's anchors no longer trust.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${S_KEY} ${S_CERT})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:zelkakiv-codesign> sign --key ${S_KEY} --cert ${S_CERT} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
