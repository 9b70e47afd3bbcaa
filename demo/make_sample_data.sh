#!/usr/bin/env bash
# Writes the sample data of the five backups as CSV files in demo/data/.  Run
# once by hand when the sample data should change; the CSV files are committed.
#
# Four farms, each showing one case of deletion:
#   Barren Hollow     no animals: the engine deletes it at once;
#   Lonesome Pines    three animals without feeds: the Lonefold form's case;
#   Tamsel's Farm     the full tree: animals, feeds, portions and feeding times;
#   Big Valley Ranch  60 animals and 480 records below them: long enough that
#                     the wait and progress dialogs are seen working.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/data
mkdir -p "$out"

farm=$out/Farm_bk.csv anml=$out/Anml_bk.csv feed=$out/Feed_bk.csv
portn=$out/Portn_bk.csv fdtm=$out/FdTm_bk.csv
echo "Name,Acres,Farmer_First,Farmer_Last,Farmer_MI" >"$farm"
echo "Farm,Name,Type" >"$anml"
echo "Farm,Name,Frequency,No_Per_Freq" >"$feed"
echo "Farm,Name,Frequency,No_Per_Freq,Food,Quantity,Unit_of_Measure" >"$portn"
echo "Farm,Name,Frequency,No_Per_Freq,When" >"$fdtm"

cat >>"$farm" <<'CSV'
Barren Hollow,40,Ezra,Pike,Q
Lonesome Pines,120,Ada,Birch,M
Tamsel's Farm,260,Tamsel,Oakes,R
Big Valley Ranch,5000,Walt,Crane,J
CSV

cat >>"$anml" <<'CSV'
Lonesome Pines,Biscuit,Goat
Lonesome Pines,Clover,Sheep
Lonesome Pines,Pepper,Goat
Tamsel's Farm,Bessie,Cow
Tamsel's Farm,Henrietta,Chicken
Tamsel's Farm,Porky,Pig
CSV

cat >>"$feed" <<'CSV'
Tamsel's Farm,Bessie,Daily,2
Tamsel's Farm,Bessie,Weekly,1
Tamsel's Farm,Henrietta,Daily,1
Tamsel's Farm,Porky,Daily,3
CSV

cat >>"$portn" <<'CSV'
Tamsel's Farm,Bessie,Daily,2,Grain,3,lb
Tamsel's Farm,Bessie,Daily,2,Hay,12.5,lb
Tamsel's Farm,Bessie,Weekly,1,Mineral Block,1,lb
Tamsel's Farm,Henrietta,Daily,1,Scratch Grain,1,cup
Tamsel's Farm,Porky,Daily,3,Corn,1,scoop
Tamsel's Farm,Porky,Daily,3,Slop,2,gal
CSV

cat >>"$fdtm" <<'CSV'
Tamsel's Farm,Bessie,Daily,2,2024-03-04 06:00:00
Tamsel's Farm,Bessie,Daily,2,2024-03-04 18:00:00
Tamsel's Farm,Bessie,Weekly,1,2024-03-03 08:00:00
Tamsel's Farm,Henrietta,Daily,1,2024-03-04 06:30:00
Tamsel's Farm,Porky,Daily,3,2024-03-04 07:00:00
Tamsel's Farm,Porky,Daily,3,2024-03-04 12:00:00
Tamsel's Farm,Porky,Daily,3,2024-03-04 19:00:00
CSV

# Big Valley Ranch: 60 head of cattle known by their ear tags, each fed twice
# a day (hay and oats, at 06:00 and 17:00) and once a week (a salt lick, on
# Sunday): 60 animals, 120 feeds, 180 portions and 180 feeding times.
types=(Cow Steer Heifer Bull Calf)
for ((i = 1; i <= 60; i++)); do
  name=$(printf "Tag %03d" "$i")
  type=${types[i % ${#types[@]}]}
  echo "Big Valley Ranch,$name,$type" >>"$anml"
  echo "Big Valley Ranch,$name,Daily,2" >>"$feed"
  echo "Big Valley Ranch,$name,Weekly,1" >>"$feed"
  echo "Big Valley Ranch,$name,Daily,2,Hay,$((10 + i % 5)),lb" >>"$portn"
  echo "Big Valley Ranch,$name,Daily,2,Oats,$((2 + i % 3)).5,lb" >>"$portn"
  echo "Big Valley Ranch,$name,Weekly,1,Salt Lick,4,oz" >>"$portn"
  echo "Big Valley Ranch,$name,Daily,2,2024-03-04 06:00:00" >>"$fdtm"
  echo "Big Valley Ranch,$name,Daily,2,2024-03-04 17:00:00" >>"$fdtm"
  echo "Big Valley Ranch,$name,Weekly,1,2024-03-03 09:00:00" >>"$fdtm"
done

wc -l "$out"/*.csv
