# Start-up, logging back end, paths and memory policy of the desktop program, and its entry.
velmora_module(velmora_app
  DEPS velmora_core velmora_platform velmora_tone velmora_vfs velmora_fx velmora_synth_params velmora_synth
       velmora_sample_loader velmora_sample_loading velmora_presets velmora_commands velmora_frontend
       velmora_platform_shell velmora_app_window velmora_voice_source velmora_voice_manager
       velmora_audio velmora_platform_audio_device velmora_midi velmora_platform_midi_ports velmora_free_chords
       velmora_trackpad_viz)
add_executable(velmora ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(velmora PRIVATE velmora_app velmora_app_window)
# The web view's JavaScript engine shares libstdc++ helpers with the program; UBSan's vptr check
# cannot see that library's type information (see src/app/window/CMakeLists.txt).
if(VELMORA_SANITIZE)
  target_compile_options(velmora PRIVATE -fno-sanitize=vptr)
endif()

if(VELMORA_TESTS)
  # The desktop program itself on its loopback host, driven by headless Chromium (skipped, exit
  # 77, only when Chromium is not installed).
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME Web.velmora_serve_boot
    COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/web/test/browser/boot.browser.mjs $<TARGET_FILE:velmora> --serve
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Web.velmora_serve_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  # The player's choices across restarts on the loopback host: a fresh origin every run (service
  # workers left on the old origin and on 127.0.0.1 see nothing of the new run, and the old origin's
  # local storage holds nothing), the choices kept by the program and back on the new origin, a
  # page that cannot reach the program keeping nothing, a chosen output
  # device, a recorded take's MIDI file read with python3-mido, and the device row without any
  # output device.
  add_test(NAME Web.velmora_restart_keeps_choices
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/restart.browser.mjs $<TARGET_FILE:velmora>
            ${PROJECT_SOURCE_DIR}/web
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Web.velmora_restart_keeps_choices PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()

if(VELMORA_TESTS AND TARGET velmora_app_tests)
  # The start-up tests run the built program itself.
  add_dependencies(velmora_app_tests velmora)
  target_compile_definitions(velmora_app_tests PRIVATE VELMORA_EXE="$<TARGET_FILE:velmora>")
endif()

if(VELMORA_TESTS)
  # The UI watchdog against a page whose script is frozen, in headless Chromium (skipped, exit 77,
  # only when Chromium is not installed). The host's watchdog clock is moved by the test.
  add_executable(velmora_watchdog_host ${CMAKE_CURRENT_SOURCE_DIR}/browser/watchdog_host.cpp)
  target_link_libraries(velmora_watchdog_host PRIVATE velmora_app velmora_app_window)
  if(VELMORA_SANITIZE)
    target_compile_options(velmora_watchdog_host PRIVATE -fno-sanitize=vptr)
  endif()
  add_test(NAME Web.ui_watchdog_frozen_page
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/ui_watchdog.browser.mjs
            $<TARGET_FILE:velmora_watchdog_host> ${PROJECT_SOURCE_DIR}/web
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Web.ui_watchdog_frozen_page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

if(VELMORA_TESTS)
  # The watchdog's view of a minimised main window, under a virtual X display (skipped, exit 77,
  # only when Xvfb is not installed).
  pkg_check_modules(MINIMISE_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(velmora_window_minimise_check ${CMAKE_CURRENT_SOURCE_DIR}/window/xvfb/window_minimise_check.cpp)
  target_link_libraries(velmora_window_minimise_check PRIVATE velmora_app velmora_app_window PkgConfig::MINIMISE_X11)
  if(VELMORA_SANITIZE)
    target_compile_options(velmora_window_minimise_check PRIVATE -fno-sanitize=vptr)
  endif()
  add_test(NAME Window.xvfb_watchdog_sees_minimised
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window/xvfb/run-under-xvfb.sh $<TARGET_FILE:velmora_window_minimise_check>
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Window.xvfb_watchdog_sees_minimised PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The dynamic linker looks each symbol up through the loaded libraries in order, beginning with
# the program's own list, and the window host brings about 200 libraries in. Naming the libraries
# that define most of the symbols looked up at start-up first, in the order of how many lookups
# each one answers, ends most searches after a few steps: roughly a third of the time before
# `main` on this machine class. Only libraries present here are named; each is a dependency of the
# program already, so nothing more is loaded. Sanitizer builds leave the order
# alone: their runtime must come first.
set(VELMORA_EARLY_LIBRARIES
  libflite_cmu_time_awb.so.1 libjavascriptcoregtk-4.1.so.0 libc.so.6 libcrypto.so.3 libepoxy.so.0
  libglib-2.0.so.0 libstdc++.so.6 libsqlite3.so.0 libwebkit2gtk-4.1.so.0 libgobject-2.0.so.0 libyuv.so.0
  libgio-2.0.so.0 libfftw3f.so.3 libicuuc.so.72 libflite.so.1 libasound.so.2 libgnutls.so.30 libnettle.so.8
  libgstreamer-1.0.so.0 libgdk-3.so.0 libdbus-1.so.3 libdb-5.3.so librubberband.so.2 libunistring.so.2
  libsoup-3.0.so.0 libX11.so.6 libgtk-3.so.0 libxml2.so.2 libcairo.so.2 libpango-1.0.so.0 libharfbuzz.so.0
  libldap-2.5.so.0 libm.so.6 libflite_cmu_us_rms.so.1 libflite_cmu_us_slt.so.1 libflite_cmu_us_awb.so.1
  libpulse.so.0 libsecret-1.so.0 libatk-1.0.so.0 libpng16.so.16 liblcms2.so.2 libhogweed.so.6 libmount.so.1
  libsystemd.so.0 libxslt.so.1 libfreetype.so.6 libssl.so.3 libatspi.so.0 libsodium.so.23 libFLAC.so.12
  liblber-2.5.so.0 libjpeg.so.62 libgmp.so.10 libjack.so.0 librtmidi.so.6 libfontconfig.so.1 libicui18n.so.72
  libgcrypt.so.20 libgssapi_krb5.so.2 libpixman-1.so.0 libatk-bridge-2.0.so.0 librtaudio.so.6 libselinux.so.1
  libzstd.so.1 libssh2.so.1 libvorbis.so.0 libnghttp2.so.14 libabsl_time_zone.so.20220623 libz.so.1
  libblkid.so.1 libp11-kit.so.0 libwayland-server.so.0 libSvtAv1Enc.so.1 libmd.so.0 liblzma.so.5
  libgdk_pixbuf-2.0.so.0 libmp3lame.so.0 libabsl_synchronization.so.20220623 libsasl2.so.2 libogg.so.0)
set(velmora_early_paths)
foreach(lib ${VELMORA_EARLY_LIBRARIES})
  string(MAKE_C_IDENTIFIER "VELMORA_EARLY_${lib}" var)
  find_library(${var} NAMES ${lib} NO_CACHE)
  if(${var})
    list(APPEND velmora_early_paths "${${var}}")
  endif()
endforeach()
if(velmora_early_paths AND NOT VELMORA_SANITIZE)
  target_link_options(velmora PRIVATE "LINKER:--push-state,--no-as-needed" ${velmora_early_paths} "LINKER:--pop-state")
endif()
