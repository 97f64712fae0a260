# cmake -DINPUT=page -DOUTPUT=page -DNAMES=install,test -P KitboxRenameManual.cmake
# Writes the manual page INPUT, written for the utilities' plain names, as the page of the names
# they are installed under: each plain name N of NAMES becomes kitbox-N where a page names a
# program (title, NAME line, synopsis and example lines, cross references); words of the running
# text ("install every SOURCE") stay as they are.
file(READ ${INPUT} page)
string(REPLACE "," ";" names "${NAMES}")
foreach(name IN LISTS names)
  set(installed kitbox-${name})
  string(TOUPPER ${name} title)
  string(TOUPPER ${installed} installed_title)
  string(REGEX REPLACE "(^|\n)\\.TH ${title} " "\\1.TH ${installed_title} " page "${page}")
  string(REGEX REPLACE "\n\\.B ${name}(\n| )" "\n.B ${installed}\\1" page "${page}")
  string(REGEX REPLACE "\n${name} (\\\\-|\")" "\n${installed} \\1" page "${page}")
  string(REGEX REPLACE "\\.BR ${name} \\(" ".BR ${installed} (" page "${page}")
endforeach()
file(WRITE ${OUTPUT} "${page}")
