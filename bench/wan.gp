# Grouped bars of the wide-area case: seconds per tool, one bar per protocol.
# Called as: gnuplot -c wan.gp DATA OUT TITLE TERM; the data file holds a quoted
# tool a line, then its median seconds over HTTP/1.1 and over HTTP/2 (NaN: not run).
if (ARG4 eq 'pngcairo') {
  set terminal pngcairo size 800,420 font "sans,10"
} else {
  set terminal png size 800,420
}
set output ARG2
set title ARG3
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "seconds"
set yrange [0:*]
set grid ytics
set key top left
plot ARG1 using 2:xtic(1) title "HTTP/1.1", "" using 3 title "HTTP/2 over TLS"
