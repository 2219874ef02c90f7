# Gathers the licence texts of the third-party parts that the program and its factory content use
# into <OUT>/licenses, at the relative paths the built-in credits name. The texts come from the
# installed packages (Debian's copyright files, the front end's npm packages); a source that is not
# installed is left out, and its credit then shows no text.
#
#   cmake -DOUT=<resource folder> -DWEB=<web folder> -P gather_licences.cmake
if(NOT OUT OR NOT WEB)
  message(FATAL_ERROR "usage: cmake -DOUT=<resource folder> -DWEB=<web folder> -P gather_licences.cmake")
endif()
set(doc /usr/share/doc)
set(modules ${WEB}/node_modules)
set(pairs
  "drums/fluid-r3-gm.txt=${doc}/fluid-soundfont-gm/copyright"
  "drums/fluidsynth.txt=${doc}/fluidsynth/copyright"
  "fonts/adlam-display.txt=${modules}/@fontsource/adlam-display/LICENSE"
  "libs/fmt.txt=${doc}/libfmt-dev/copyright"
  "libs/expected.txt=${doc}/libexpected-dev/copyright"
  "libs/nlohmann-json.txt=${doc}/nlohmann-json3-dev/copyright"
  "libs/icu.txt=${doc}/libicu-dev/copyright"
  "libs/libsndfile.txt=${doc}/libsndfile1-dev/copyright"
  "libs/mpg123.txt=${doc}/libmpg123-dev/copyright"
  "libs/soxr.txt=${doc}/libsoxr-dev/copyright"
  "libs/rubberband.txt=${doc}/librubberband-dev/copyright"
  "libs/fftw.txt=${doc}/libfftw3-dev/copyright"
  "libs/rtaudio.txt=${doc}/librtaudio-dev/copyright"
  "libs/rtmidi.txt=${doc}/librtmidi-dev/copyright"
  "libs/libevdev.txt=${doc}/libevdev-dev/copyright"
  "libs/gtk.txt=${doc}/libgtk-3-dev/copyright"
  "libs/webkitgtk.txt=${doc}/libwebkit2gtk-4.1-dev/copyright"
  "libs/boost-beast.txt=${doc}/libboost-dev/copyright"
  "libs/curl.txt=${doc}/libcurl4-openssl-dev/copyright"
  "libs/libsodium.txt=${doc}/libsodium-dev/copyright"
  "libs/brotli.txt=${doc}/libbrotli-dev/copyright"
  "libs/zlib.txt=${doc}/zlib1g-dev/copyright"
  "libs/preact.txt=${modules}/preact/LICENSE"
  "libs/preact-signals.txt=${modules}/@preact/signals/LICENSE"
  "libs/esbuild.txt=${modules}/esbuild/LICENSE.md")
file(REMOVE_RECURSE "${OUT}/licenses")
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} relative)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 source)
  if(EXISTS "${source}" AND NOT IS_DIRECTORY "${source}")
    get_filename_component(folder "${OUT}/licenses/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${source}" "${OUT}/licenses/${relative}")
  endif()
endforeach()
