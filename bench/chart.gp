# Bar chart of the ratios kandrelo / peer from one run of bench/run.sh.
# Called as: gnuplot -e "data='ratios.dat'; out='ratios.png'; term='pngcairo'; title='...'" chart.gp
# The data file holds one comparison a line: a quoted label, the ratio, the target
# (0 where the comparison has none).

if (term eq 'pngcairo') {
  set terminal pngcairo size 1100,620 font ',10' noenhanced
} else {
  set terminal png size 1100,620 noenhanced
}
set output out
set title title
set ylabel 'kandrelo time / peer time (median; below 1 = kandrelo faster)'
set style data histograms
set style fill solid 0.75 border -1
set boxwidth 0.6
set grid ytics
set yrange [0:*]
set xtics rotate by 30 right nomirror
set key top left
set offsets 0.5, 0.5, 0, 0
set bmargin 10
set rmargin 4
set lmargin 16
stats data using 2 nooutput
top = STATS_max > 1.2 ? STATS_max * 1.15 : 1.4
set yrange [0:top]
plot data using 0:2:xtic(1) with boxes lc rgb '#4a7ab5' title 'ratio', \
     '' using 0:($3 > $2 ? $3 : $2):(sprintf('%.2f', $2)) with labels offset 0,1 notitle, \
     '' using 0:($3 > 0 ? $3 : 1/0) with points pt 9 ps 1.6 lc rgb '#c03020' title 'target (at most)', \
     1 with lines dt 2 lc rgb '#333333' title 'same time as the peer'
