set terminal pngcairo size 1400,900 font ',10'
set output '/work/main/bench/results/2026-12-24/compare.png'
set multiplot layout 2,2
set termoption noenhanced
set logscale x 2
set key top left
set grid
set xtics ('1' 1, '16' 16, '64' 64, '256' 256)
set yrange [0:*]
set xrange [0.8:320.0]
set xlabel 'wrk connections'
set title '1k responses: throughput'
set ylabel 'requests/s'
plot '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:2 with linespoints title 'Apache + mod_vxa_ap20_http', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:4 with linespoints title 'Apache + mod_proxy_balancer', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:6 with linespoints title 'nginx upstream keepalive', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:8 with linespoints title 'HAProxy http-reuse', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:10 with linespoints title 'application server directly'
set title '1k responses: p99'
set ylabel 'p99 latency, ms'
plot '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:3 with linespoints title 'Apache + mod_vxa_ap20_http', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:5 with linespoints title 'Apache + mod_proxy_balancer', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:7 with linespoints title 'nginx upstream keepalive', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:9 with linespoints title 'HAProxy http-reuse', '/work/main/bench/results/2026-12-24/compare-1k.dat' using 1:11 with linespoints title 'application server directly'
set title '64k responses: throughput'
set ylabel 'requests/s'
plot '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:2 with linespoints title 'Apache + mod_vxa_ap20_http', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:4 with linespoints title 'Apache + mod_proxy_balancer', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:6 with linespoints title 'nginx upstream keepalive', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:8 with linespoints title 'HAProxy http-reuse', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:10 with linespoints title 'application server directly'
set title '64k responses: p99'
set ylabel 'p99 latency, ms'
plot '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:3 with linespoints title 'Apache + mod_vxa_ap20_http', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:5 with linespoints title 'Apache + mod_proxy_balancer', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:7 with linespoints title 'nginx upstream keepalive', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:9 with linespoints title 'HAProxy http-reuse', '/work/main/bench/results/2026-12-24/compare-64k.dat' using 1:11 with linespoints title 'application server directly'
unset multiplot
