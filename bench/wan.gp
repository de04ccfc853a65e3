set terminal pngcairo size 800,420 font "sans,10"
set output ARG2
set title "300 x 16 KiB at 50 ms round trip, parallelism 8 (median of 3; lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "seconds"
set yrange [0:*]
set grid ytics
set key top left
plot ARG1 using 2:xtic(1) title "HTTP/1.1", "" using 3 title "HTTP/2 over TLS"
